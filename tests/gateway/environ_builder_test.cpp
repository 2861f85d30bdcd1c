// The WSGI environ: fixed server variables, request-header variables, the wsgi. keys.
#include "gateway/environ_builder.h"
#include "context/http_request.h"
#include "gateway/fixed_variables.h"

#include "diagnostics/http_exception.h"

#include "request_fixture.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace quoril::test {
namespace {

// Scripts the host's server variables, runs the environ builder and exposes the result to Python
// as "env", so that tests can state their expectations as Python expressions evaluated in ns.
class EnvironTest : public RequestTest {
  protected:
    // Builds the environ of a request scripted with these variables and binds it to "env".
    void build(const std::map<std::string, std::string>& variables) {
        // The variables must be in place before buildEnviron, which queries them from the host. A
        // failed ASSERT below leaves only build(), not the calling test.
        host.setServerVariables(variables);
        startRequest();
        buildEnviron(response());
        ASSERT_FALSE(PyErr_Occurred());
        // The namespace takes its own reference, so the dictionary now has two owners. A test that
        // counts references must delete "env" first.
        PyDict_SetItemString(ns.get(), "env", response().environ.get());
    }
    // Besides SCRIPT_NAME and PATH_INFO, which are always there.
    std::string keys() {
        return reprOf(
            "sorted(k for k in env if not k.startswith('wsgi.') and "
            "k not in ('SCRIPT_NAME', 'PATH_INFO'))",
            ns.get());
    }
};

TEST_F(EnvironTest, EveryFixedVariableWithItsValueAndNothingElse) {
    std::map<std::string, std::string> variables;
    for (const char* name : kFixedVariables) {
        variables[name] = std::string("v-") + name;
    }
    variables["ALL_HTTP"] = "";  // no header lines to split
    variables["HTTP_HOST"] = "not listed in ALL_HTTP";
    variables["OTHER_VARIABLE"] = "not a fixed name";
    build(variables);
    EXPECT_EQ(reprOf("len(env)", ns.get()), "54");  // 47 fixed with values, seven wsgi.
    EXPECT_EQ(reprOf("all(env[k] == 'v-' + k for k in env if not k.startswith('wsgi.'))", ns.get()),
              "True");
    EXPECT_EQ(
        reprOf("'ALL_HTTP' in env or 'HTTP_HOST' in env or 'OTHER_VARIABLE' in env", ns.get()),
        "False");
}

TEST_F(EnvironTest, QueriesFixedNamesThenAllHttpAndItsLinesThenHttps) {
    build({{"ALL_HTTP", "HTTP_A:1\nHTTP_B:2"}});
    std::vector<std::string> names;
    for (const auto& query : host.variableQueries()) {
        if (names.empty() || names.back() != query.name) {  // a retry with a larger buffer
            names.push_back(query.name);
        }
    }
    std::vector<std::string> expected(std::begin(kFixedVariables), std::end(kFixedVariables));
    expected.insert(expected.end(), {"ALL_HTTP", "HTTP_A", "HTTP_B", "HTTPS"});
    EXPECT_EQ(names, expected);
}

// The host knows QUERY_STRING but holds nothing in it, and the key is left out rather than set to
// ''.
TEST_F(EnvironTest, EmptyValueGivesNoKey) {
    build({{"QUERY_STRING", ""}, {"REQUEST_METHOD", "GET"}});
    EXPECT_EQ(keys(), "['REQUEST_METHOD']");
    // Except the two path keys, which a WSGI environ must hold even when empty.
    EXPECT_EQ(reprOf("(env['SCRIPT_NAME'], env['PATH_INFO'])", ns.get()), "('', '')");
}

// Each byte becomes one character, as WSGI requires: the two UTF-8 bytes C3 A9 turn into two
// characters, not one. An application gets the bytes back by encoding to latin-1.
TEST_F(EnvironTest, ValuesAreLatin1DecodedStr) {
    build({{"QUERY_STRING", "q=caf\xe9"}, {"PATH_INFO", "/caf\xc3\xa9"}});
    // The doubled backslash leaves the escape for Python to read, so the comparison does not
    // depend on how non-ASCII source text is decoded.
    EXPECT_EQ(reprOf("env['QUERY_STRING'] == 'q=caf\\xe9'", ns.get()), "True");
    EXPECT_EQ(reprOf("env['PATH_INFO'] == '/caf\\xc3\\xa9'", ns.get()), "True");
    EXPECT_EQ(reprOf("{type(v) for k, v in env.items() if not k.startswith('wsgi.')}", ns.get()),
              "{<class 'str'>}");
}

// The environ member is compared as text with Python's repr, so it includes the quotes and
// parentheses.
struct SplitCase {
    const char* label;
    const char* scriptName;  // the server variables
    const char* pathInfo;
    const char* environ;  // repr of (SCRIPT_NAME, PATH_INFO) in the environ
};

class EnvironSplit : public EnvironTest, public ::testing::WithParamInterface<SplitCase> {};

// SCRIPT_NAME as given; PATH_INFO only what follows it, so that the two make the URL path.
TEST_P(EnvironSplit, PathInfoIsWhatFollowsTheScriptName) {
    build({{"SCRIPT_NAME", GetParam().scriptName}, {"PATH_INFO", GetParam().pathInfo}});
    EXPECT_EQ(reprOf("(env.get('SCRIPT_NAME'), env.get('PATH_INFO'))", ns.get()),
              GetParam().environ);
}

// "/app.py" taken off "/app.py/users/7" leaves "/users/7". "/app" is followed by "." in
// "/app.py/x", not by a slash, so nothing is removed. In the decoded case reprOf returns UTF-8:
// the characters C3 and A9 take two bytes each, hence C3 83 C2 A9 in the expected text, and "%2F"
// is not decoded a second time.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnvironSplit,
    ::testing::Values(
        SplitCase{"ScriptUrl", "/app.py", "/app.py", "('/app.py', '')"},
        SplitCase{"ExtraPath", "/app.py", "/app.py/users/7", "('/app.py', '/users/7')"},
        SplitCase{"TrailingSlash", "/app.py", "/app.py/", "('/app.py', '/')"},
        SplitCase{"DirectoryIndex", "/shop", "/shop/", "('/shop', '/')"},
        SplitCase{"DirectoryIndexBelow", "/shop", "/shop/cart/1", "('/shop', '/cart/1')"},
        SplitCase{"RootIndex", "", "/", "('', '/')"},
        SplitCase{"NoScriptName", "", "/app.py/x", "('', '/app.py/x')"},
        SplitCase{"NoPathInfo", "/app.py", "", "('/app.py', '')"},
        SplitCase{"NotAPrefix", "/other.py", "/app.py/x", "('/other.py', '/app.py/x')"},
        SplitCase{"PrefixWithinASegment", "/app", "/app.py/x", "('/app', '/app.py/x')"},
        SplitCase{"LongerThanThePath", "/app.py/x/y", "/app.py/x", "('/app.py/x/y', '/app.py/x')"},
        // Both decoded, as the server gives them ("%C3%A9" as two latin-1 characters).
        SplitCase{"PercentEncodedDecoded", "/caf\xc3\xa9.py", "/caf\xc3\xa9.py/a%2Fb c",
                  "('/caf\xc3\x83\xc2\xa9.py', '/a%2Fb c')"},
        // One still encoded is no prefix of the other.
        SplitCase{"PercentEncodedOnlyOne", "/a%20b.py", "/a b.py/x", "('/a%20b.py', '/a b.py/x')"}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return info.param.label; });

// The values member covers just HTTP_HOST and HTTP_USER_AGENT, with None for a key that is absent.
// The keys member lists everything, so a stray header under another name is caught too.
struct HeaderCase {
    const char* label;
    std::map<std::string, std::string> variables;
    const char* keys;    // sorted non-wsgi keys
    const char* values;  // repr of the header keys' values
};

class EnvironHeaders : public EnvironTest, public ::testing::WithParamInterface<HeaderCase> {};

// Header names come from ALL_HTTP, their values from a query under each name.
TEST_P(EnvironHeaders, NamedByAllHttpValuedByTheirOwnQuery) {
    build(GetParam().variables);
    EXPECT_EQ(keys(), GetParam().keys);
    EXPECT_EQ(reprOf("[env.get(k) for k in ('HTTP_HOST', 'HTTP_USER_AGENT')]", ns.get()),
              GetParam().values);
}

// The first case has "line text" in ALL_HTTP but expects "example.org", which proves the separate
// query. A name that is unknown or has an empty value adds no key, and the blank line adds none
// either. With ALL_HTTP empty, HTTP_HOST is not found although the host could supply it.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnvironHeaders,
    ::testing::Values(
        HeaderCase{"TwoLines",
                   {{"ALL_HTTP", "HTTP_HOST:line text\nHTTP_USER_AGENT:line text\n"},
                    {"HTTP_HOST", "example.org"},
                    {"HTTP_USER_AGENT", "curl/7.88"}},
                   "['ALL_HTTP', 'HTTP_HOST', 'HTTP_USER_AGENT']",
                   "['example.org', 'curl/7.88']"},
        HeaderCase{"NoFinalLineFeed",
                   {{"ALL_HTTP", "HTTP_HOST:a\nHTTP_USER_AGENT:b"},
                    {"HTTP_HOST", "h"},
                    {"HTTP_USER_AGENT", "u"}},
                   "['ALL_HTTP', 'HTTP_HOST', 'HTTP_USER_AGENT']",
                   "['h', 'u']"},
        HeaderCase{"LineWithoutColonIsAName",
                   {{"ALL_HTTP", "HTTP_HOST"}, {"HTTP_HOST", "h"}},
                   "['ALL_HTTP', 'HTTP_HOST']",
                   "['h', None]"},
        HeaderCase{"UnknownOrEmptyGivesNoKey",
                   {{"ALL_HTTP", "HTTP_HOST:x\nHTTP_USER_AGENT:y\n\nHTTP_GONE:z\n"},
                    {"HTTP_HOST", ""},
                    {"HTTP_USER_AGENT", "u"}},
                   "['ALL_HTTP', 'HTTP_USER_AGENT']",
                   "[None, 'u']"},
        HeaderCase{"EmptyAllHttp", {{"ALL_HTTP", ""}, {"HTTP_HOST", "h"}}, "[]", "[None, None]"}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return info.param.label; });

// Splitting must leave the text itself intact, with both line feeds, and HTTP_X stays in it
// although no such variable exists. The doubled backslashes match the repr, which shows a line
// feed as two characters.
TEST_F(EnvironTest, AllHttpKeyHoldsTheWholeText) {
    build({{"ALL_HTTP", "HTTP_HOST:h\nHTTP_X:y\n"}, {"HTTP_HOST", "h"}});
    EXPECT_EQ(reprOf("env['ALL_HTTP']", ns.get()), "'HTTP_HOST:h\\nHTTP_X:y\\n'");
}

// Values beyond the first buffer, at its edge and short ones in turn each reach the environ
// whole: a value is read where its query left it, never after the next query.
TEST_F(EnvironTest, LongAndShortValuesInTurnArriveWhole) {
    const std::string room(HttpRequest::kServerVariableMaxRoom - 1, 'c');  // fills it with its NUL
    const std::string over(HttpRequest::kServerVariableMaxRoom, 'd');
    const std::string path = "/app.py/" + std::string(2000, 'p');
    std::string allHttp = "HTTP_A:" + std::string(3000, 'a') + "\nHTTP_B:b\nHTTP_C:" + room +
                          "\nHTTP_D:" + over + "\n";
    build({{"ALL_HTTP", allHttp},
           {"HTTP_A", std::string(3000, 'a')},
           {"HTTP_B", "b"},
           {"HTTP_C", room},
           {"HTTP_D", over},
           {"PATH_INFO", path},
           {"SCRIPT_NAME", "/app.py"},
           {"QUERY_STRING", "q"},
           {"URL", over}});
    EXPECT_EQ(reprOf("(len(env['HTTP_A']), set(env['HTTP_A']), env['HTTP_B'], len(env['HTTP_C']), "
                     "len(env['HTTP_D']), len(env['URL']), env['QUERY_STRING'])",
                     ns.get()),
              "(3000, {'a'}, 'b', " + std::to_string(room.size()) + ", " +
                  std::to_string(over.size()) + ", " + std::to_string(over.size()) + ", 'q')");
    EXPECT_EQ(reprOf("env['PATH_INFO'] == '/" + std::string(2000, 'p') + "'", ns.get()), "True");
    EXPECT_EQ(reprOf("len(env['ALL_HTTP'])", ns.get()), std::to_string(allHttp.size()));
}

// More header names than are kept, and names longer than kept ones, each get their key, build
// after build.
TEST_F(EnvironTest, EveryHeaderGetsItsKeyBeyondTheKeptOnes) {
    std::map<std::string, std::string> variables;
    std::string allHttp;
    for (int i = 0; i < 100; ++i) {
        const std::string name =
            "HTTP_X_" + std::to_string(i) + (i % 10 == 0 ? std::string(100, 'N') : "");
        variables[name] = "v" + std::to_string(i);
        allHttp += name + ":" + variables[name] + "\n";
    }
    variables["ALL_HTTP"] = allHttp;
    for (int round = 0; round < 2; ++round) {
        build(variables);
        EXPECT_EQ(reprOf("sum(1 for k in env if k.startswith('HTTP_X_') and "
                         "env[k] == 'v' + k[7:].rstrip('N'))",
                         ns.get()),
                  "100")
            << "round " << round;
    }
}

struct SchemeCase {
    const char* label;
    const char* https;  // null: the server has no HTTPS variable
    const char* scheme;
};

class EnvironScheme : public EnvironTest, public ::testing::WithParamInterface<SchemeCase> {};

// The match is on the exact text, with no trimming or case folding, so "ON" and "on " both give
// http.
TEST_P(EnvironScheme, HttpsOnlyForOnOrOneExactly) {
    std::map<std::string, std::string> variables;
    // A std::string cannot be made from a null pointer, so the absent case leaves the name out of
    // the map. That differs from the Empty case, where the host has the variable with no text.
    if (GetParam().https != nullptr) {
        variables["HTTPS"] = GetParam().https;
    }
    build(variables);
    EXPECT_EQ(reprOf("env['wsgi.url_scheme']", ns.get()), GetParam().scheme);
}

// The label becomes part of the test's name, so it must be unique within the suite and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnvironScheme,
    ::testing::Values(SchemeCase{"On", "on", "'https'"}, SchemeCase{"One", "1", "'https'"},
                      SchemeCase{"Off", "off", "'http'"}, SchemeCase{"UpperOn", "ON", "'http'"},
                      SchemeCase{"OnWithBlank", "on ", "'http'"}, SchemeCase{"Empty", "", "'http'"},
                      SchemeCase{"Absent", nullptr, "'http'"}),
    [](const ::testing::TestParamInfo<SchemeCase>& info) { return info.param.label; });

// With no variables at all, what remains is the minimum: the two path keys and the seven wsgi.
// keys.
TEST_F(EnvironTest, WsgiKeys) {
    build({});
    EXPECT_EQ(reprOf("sorted(env)", ns.get()),
              "['PATH_INFO', 'SCRIPT_NAME', 'wsgi.errors', 'wsgi.input', 'wsgi.multiprocess', "
              "'wsgi.multithread', 'wsgi.run_once', 'wsgi.url_scheme', 'wsgi.version']");
    EXPECT_EQ(reprOf("env['wsgi.version']", ns.get()), "(1, 0)");
    // "is" demands the real True and False objects; the integers 1 and 0 would pass an equality
    // test but fail here.
    EXPECT_EQ(reprOf("(env['wsgi.multithread'] is True, env['wsgi.multiprocess'] is False, "
                     "env['wsgi.run_once'] is False)",
                     ns.get()),
              "(True, True, True)");
    EXPECT_EQ(
        reprOf("(type(env['wsgi.input']).__name__, type(env['wsgi.errors']).__name__)", ns.get()),
        "('InputStream', 'ErrorStream')");
}

// CONTENT_LENGTH agrees with the ten bytes of the body, so a single read of ten must return all of
// it.
TEST_F(EnvironTest, InputReadsThisRequestsBody) {
    host.setBody("name=value", 4);
    build({{"CONTENT_LENGTH", "10"}});
    EXPECT_EQ(reprOf("env['wsgi.input'].read(10)", ns.get()), "b'name=value'");
}

// The dictionary holds the only reference to each value it was given.
TEST_F(EnvironTest, ValuesAreReleasedWithTheDictionary) {
    // Taken before the build, since the environ stores references to these two shared objects
    // under its wsgi. flags.
    const Py_ssize_t trueCount = Py_REFCNT(Py_True);
    const Py_ssize_t falseCount = Py_REFCNT(Py_False);
    // Values of more than one character: Python shares the one-character strings.
    build({{"ALL_HTTP", "HTTP_HOST:x\n"},
           {"HTTP_HOST", "example.org"},
           {"QUERY_STRING", "a=1"},
           {"SCRIPT_NAME", "/app.py"},
           {"PATH_INFO", "/app.py/rest"}});
    // Drops the reference that build() gave the namespace; otherwise the dictionary would survive
    // the reset below and still hold its values.
    PyDict_DelItemString(ns.get(), "env");
    std::vector<PyObjectPtr> values;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    // PyDict_Next lends its references and needs a position that starts at 0. The vector's own
    // reference keeps each value readable after the dictionary has gone.
    while (PyDict_Next(response().environ.get(), &position, &key, &value)) {
        // The booleans have owners all over the interpreter, so a count of 1 is impossible for
        // them. They are checked by comparing totals before and after.
        if (value != Py_True && value != Py_False) {
            values.push_back(PyObjectPtr::borrowed(value));
        }
    }
    // ALL_HTTP, HTTP_HOST, QUERY_STRING, SCRIPT_NAME, PATH_INFO and four wsgi. values
    ASSERT_EQ(values.size(), 9u);
    EXPECT_EQ(Py_REFCNT(response().environ.get()), 1);
    // From here the vector should be the sole owner. A count of 2 would mean that the builder kept
    // a reference after storing the value, which would leak on each request.
    response().environ.reset();
    for (const PyObjectPtr& kept : values) {
        EXPECT_EQ(Py_REFCNT(kept.get()), 1) << Py_TYPE(kept.get())->tp_name;
    }
    // The flags' references must have gone with the dictionary, which brings both counts back to
    // where they started.
    EXPECT_EQ(Py_REFCNT(Py_True), trueCount);
    EXPECT_EQ(Py_REFCNT(Py_False), falseCount);
}

// A response whose dictionary could not be made fails the request instead of crashing it.
TEST_F(EnvironTest, MissingDictionaryIsAServerError) {
    startRequest();
    // Leaves the pointer null, as it would be if creating the dictionary had failed.
    response().environ.reset();
    try {
        buildEnviron(response());
        // Reached only if nothing was thrown. It records a failure, and the check after the try
        // block still runs.
        ADD_FAILURE() << "no HttpException";
    } catch (const HttpException& error) {
        EXPECT_EQ(error.statusCode, 500);
        EXPECT_EQ(error.statusText(), "INTERNAL SERVER ERROR");
        EXPECT_STREQ(error.what(), "The WSGI environment could not be built.");
    }
    // The dictionary is checked before the first query, so a request that cannot succeed asks the
    // host for nothing.
    EXPECT_TRUE(host.variableQueries().empty());
}

}  // namespace
}  // namespace quoril::test
