// The script loader: every failure as its HTTP error, and modules kept by the interpreter.
#include "gateway/script_loader.h"

#include "diagnostics/http_exception.h"
#include "diagnostics/system_error_text.h"
#include "support/crypto_test_hook.h"
#include "python_helpers.h"
#include "script_dir.h"
#include "support/python_runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quoril::test {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::Not;
using ::testing::StartsWith;

// Small scripts are written to a ScriptDir and run through loadScriptModule or
// loadScriptApplication in the test's own interpreter; the checks then look at the module, the
// HTTP error or the linecache entry left behind. Each script has two names: its disk path, from
// which the module's name is derived, and a URL path, by default this one, which error messages
// and tracebacks show. The fixture turns a thrown HttpException into a null module plus a stored
// Outcome, and shares one Python namespace between the C++ code and the Python snippets of a test.
// Tests that need another user or might hang do their loads in a forked child.
const char* const kScriptName = "/app/x.py";

// A caught HttpException copied member by member, so a test can look at it after the handler has
// ended and the exception object is gone.
struct Outcome {
    int32_t code = 0;
    std::string statusText;
    std::string message;
};

class ScriptLoaderTest : public ::testing::Test {
  protected:
    // The module, or null with the HTTP error in failure.
    PyObjectPtr load(const std::string& path, const std::string& name = kScriptName) {
        try {
            return PyObjectPtr(loadScriptModule(path, name));
        } catch (const HttpException& error) {
            failure = Outcome{error.statusCode, error.statusText(), error.what()};
            return PyObjectPtr();
        }
    }
    std::string attribute(const PyObjectPtr& module, const char* name) {
        PyObjectPtr value(PyObject_GetAttrString(module.get(), name));
        if (!value) {
            return takeException();
        }
        PyObjectPtr repr(PyObject_Repr(value.get()));
        return PyUnicode_AsUTF8(repr.get());
    }
    // The source line that the traceback shows where call raises its ValueError (or what went
    // wrong instead).
    std::string raisedLine(const std::string& call) {
        const std::string error = runPython(
            "line = None\ntry:\n    " + call +
                "\nexcept ValueError as e:\n"
                "    line = __import__('traceback').extract_tb(e.__traceback__)[-1].line\n",
            ns.get());
        return error.empty() ? reprOf("line", ns.get()) : error;
    }
    // Whether sys.modules holds a module named after the path's digest.
    std::string moduleKnown(const std::string& path) {
        PyDict_SetItemString(ns.get(), "path",
                             PyObjectPtr(PyUnicode_FromString(path.c_str())).get());
        return reprOf(
            "__import__('hashlib').md5(path.encode()).hexdigest() in __import__('sys').modules",
            ns.get());
    }

    // Declared first, so it is constructed before ns and destroyed after it: the namespace is
    // created and released while the interpreter lock is held.
    GilHold gil;
    ScriptDir dir;
    // The globals for every runPython and reprOf call of a test; a name bound by one snippet is
    // visible to the next.
    PyObjectPtr ns = newNamespace();
    std::optional<Outcome> failure;
};

enum class Kind { Script, Missing, Directory, BelowAFile, FileLink, FolderLink, DanglingLink };

struct FailureCase {
    const char* label;
    Kind kind;
    // Used for Kind::Script only. It is a std::string because some sources contain NUL bytes, at
    // which a C string would end.
    std::string source;
    int32_t code;
    const char* statusText;
    // A plain string literal here means equality with the whole message; cases whose text goes on
    // with a traceback or further advice use StartsWith or AllOf.
    Matcher<std::string> message;
};

class ScriptLoaderFails : public ScriptLoaderTest,
                          public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ScriptLoaderFails, WithItsHttpErrorAndNoModule) {
    const FailureCase& c = GetParam();
    std::string path = dir.path("x.py");
    switch (c.kind) {
        case Kind::Script:
            dir.write("x.py", c.source);
            break;
        case Kind::Missing:
            break;
        case Kind::Directory:
            std::filesystem::create_directory(path);
            break;
        case Kind::BelowAFile:
            path = dir.write("file.py", "") + "/x.py";
            break;
        case Kind::FileLink:
            std::filesystem::create_symlink(dir.write("real.py", "ran = True\n"), path);
            break;
        case Kind::FolderLink:
            std::filesystem::create_directory(dir.path("real"));
            dir.write("real/x.py", "ran = True\n");
            std::filesystem::create_directory_symlink(dir.path("real"), dir.path("linked"));
            path = dir.path("linked/x.py");
            break;
        case Kind::DanglingLink:
            std::filesystem::create_symlink(dir.path("gone.py"), path);
            break;
    }
    EXPECT_FALSE(load(path));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, c.code);
    EXPECT_EQ(failure->statusText, c.statusText);
    EXPECT_THAT(failure->message, c.message);
    EXPECT_THAT(failure->message, Not(HasSubstr(dir.root())));  // the URL path names it
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_EQ(moduleKnown(path), "False");
}

const char* const kServerError = "INTERNAL SERVER ERROR";

INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptLoaderFails,
    ::testing::Values(
        FailureCase{"Missing", Kind::Missing, "", 404, "NOT FOUND",
                    "An error occurred accessing resource (/app/x.py). Error number (2)."},
        FailureCase{"OtherAccessError", Kind::BelowAFile, "", 500, kServerError,
                    "An error occurred accessing resource (/app/x.py). Error number (20)."},
        FailureCase{"UnreadableDirectory", Kind::Directory, "", 500, kServerError,
                    "Unable to open file(/app/x.py). Error number(21)."},
        // A link is never followed to a script, wherever it is in the path.
        FailureCase{"LinkToAScript", Kind::FileLink, "", 500, kServerError,
                    "Unable to open file(/app/x.py). Error number(40)."},
        FailureCase{"ScriptInALinkedFolder", Kind::FolderLink, "", 500, kServerError,
                    "Unable to open file(/app/x.py). Error number(40)."},
        FailureCase{"DanglingLink", Kind::DanglingLink, "", 404, "NOT FOUND",
                    "An error occurred accessing resource (/app/x.py). Error number (2)."},
        FailureCase{"SyntaxError", Kind::Script, "x = = 1\n", 500, kServerError,
                    "\r\nSyntaxError: invalid syntax (x.py, line 1)"},
        FailureCase{"UnclosedParenthesis", Kind::Script, "f(1,\n", 500, kServerError,
                    "\r\nSyntaxError: '(' was never closed (x.py, line 1)"},
        FailureCase{"IndentationError", Kind::Script, "if x:\npass\n", 500, kServerError,
                    "\r\nIndentationError: expected an indented block after 'if' statement on "
                    "line 1 (x.py, line 2)"},
        FailureCase{"Python2Print", Kind::Script, "print 'x'\n", 500, kServerError,
                    StartsWith("\r\nSyntaxError: Missing parentheses in call to 'print'.")},
        FailureCase{"NulByte", Kind::Script, std::string("x = 1\n\0y = = (\n", 15), 500,
                    kServerError, "\r\nValueError: source code string cannot contain null bytes"},
        FailureCase{"NulByteInValidCode", Kind::Script, std::string("x = 1\n\0", 7), 500,
                    kServerError, "\r\nValueError: source code string cannot contain null bytes"},
        FailureCase{"ReturnAtTopLevel", Kind::Script, "return 5\n", 500, kServerError,
                    "SyntaxError: 'return' outside function (x.py, line 1)"},
        FailureCase{"NonlocalAtTopLevel", Kind::Script, "nonlocal x\n", 500, kServerError,
                    "SyntaxError: nonlocal declaration not allowed at module level (x.py, line 1)"},
        FailureCase{"DuplicateArgument", Kind::Script, "def f(a, a): pass\n", 500, kServerError,
                    "SyntaxError: duplicate argument 'a' in function definition (x.py, line 1)"},
        FailureCase{"TopLevelRaise", Kind::Script, "x = 1\nundefined_name\n", 500, kServerError,
                    AllOf(StartsWith("NameError: name 'undefined_name' is not defined\r\n"),
                          HasSubstr("File \"/app/x.py\", line 2, in <module>"))}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.label; });

// The script's directory is not put on the import path, so a neighbouring module stays invisible
// to import. Neighbouring files are reached through __file__ instead, as
// ScriptFindsWhatLiesBesideItThroughItsFile shows.
TEST_F(ScriptLoaderTest, ImportFindsNothingBesideTheScript) {
    dir.write("helper_beside.py", "value = 1\n");
    EXPECT_FALSE(load(dir.write("x.py", "import helper_beside\n")));
    ASSERT_TRUE(failure);
    EXPECT_THAT(failure->message,
                StartsWith("ModuleNotFoundError: No module named 'helper_beside'"));
}

// Root may read anything, so the refusal is shown by an unprivileged child process.
TEST_F(ScriptLoaderTest, UnreadableScriptIsUnauthorized) {
    const std::string path = dir.write("x.py", "x = 1\n");
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    // Has to be paired with PyOS_AfterFork_Child in the child and PyOS_AfterFork_Parent in the
    // parent, so that the interpreter's internal locks are usable on both sides of the fork.
    PyOS_BeforeFork();
    const pid_t child = fork();
    if (child == 0) {
        PyOS_AfterFork_Child();
        close(pipeEnds[0]);
        std::string report = "loaded";
        // Changes the user of the child only; the test process keeps its rights. If the change is
        // refused, the report says so and the comparison at the end fails with that text.
        if (setuid(65534) != 0) {
            report = "setuid failed";
        } else if (!load(path)) {
            report =
                std::to_string(failure->code) + " " + failure->statusText + " " + failure->message;
        }
        (void)!::write(pipeEnds[1], report.data(), report.size());
        // Leaves without running the fixture's destructors, gtest's reporting or exit handlers,
        // all of which belong to the parent process.
        _exit(0);
    }
    // Runs before the check of child, so the interpreter is put back in order even when fork
    // returned -1.
    PyOS_AfterFork_Parent();
    ASSERT_GT(child, 0);
    // The parent's copy of the write end must be closed first. While it stays open, read would not
    // see the end of the data and the loop below would wait forever.
    close(pipeEnds[1]);
    std::string report;
    char buffer[512];
    ssize_t count = 0;
    // The report may arrive in pieces. The loop ends at 0, when the child has closed its end, or
    // at -1 on an error.
    while ((count = read(pipeEnds[0], buffer, sizeof buffer)) > 0) {
        report.append(buffer, static_cast<std::size_t>(count));
    }
    close(pipeEnds[0]);
    int status = 0;
    // Reaps the child. Its exit status is not examined, as the report already tells what happened.
    waitpid(child, &status, 0);
    EXPECT_EQ(report,
              "401 UNAUTHORIZED An error occurred accessing resource (/app/x.py). Error number "
              "(13).");
}

TEST_F(ScriptLoaderTest, ModuleIsNamedByThePathsDigestAndItsFileIsThePath) {
    const std::string path = dir.write("x.py", "value = 42\ndef f(): pass\n");
    PyObjectPtr module = load(path);
    // The message is evaluated only when the assertion fails, which is when load has filled
    // failure; on success the empty optional is not touched.
    ASSERT_TRUE(module) << failure->message;
    PyDict_SetItemString(ns.get(), "module", module.get());
    PyDict_SetItemString(ns.get(), "path", PyObjectPtr(PyUnicode_FromString(path.c_str())).get());
    EXPECT_EQ(
        reprOf("module.__name__ == __import__('hashlib').md5(path.encode()).hexdigest()", ns.get()),
        "True");
    // Identity, not equality: the object returned must be the very one an import of that name
    // would find.
    EXPECT_EQ(reprOf("__import__('sys').modules[module.__name__] is module", ns.get()), "True");
    EXPECT_EQ(reprOf("module.__file__ == path", ns.get()), "True");
    // The code keeps the URL path: tracebacks never show where the file lies.
    EXPECT_EQ(reprOf("module.f.__code__.co_filename", ns.get()), "'/app/x.py'");
    EXPECT_EQ(attribute(module, "value"), "42");
}

// The counterpart of the import test: __file__ holds the disk path, so a script can build the
// paths of its data files from it.
TEST_F(ScriptLoaderTest, ScriptFindsWhatLiesBesideItThroughItsFile) {
    dir.write("data.txt", "beside");
    PyObjectPtr module = load(dir.write(
        "x.py",
        "import os\nwith open(os.path.join(os.path.dirname(__file__), 'data.txt')) as f:\n"
        "    value = f.read()\n"));
    ASSERT_TRUE(module) << failure->message;
    EXPECT_EQ(attribute(module, "value"), "'beside'");
}

TEST_F(ScriptLoaderTest, ModuleStateSurvivesBetweenLoadsOfOnePath) {
    // The script counts its own runs. In a new namespace count is unbound and becomes 1; in a kept
    // one it is incremented, so the second load must show 2.
    const std::string path =
        dir.write("x.py", "try:\n    count += 1\nexcept NameError:\n    count = 1\n");
    PyObjectPtr first = load(path);
    PyObjectPtr second = load(path);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(attribute(second, "count"), "2");
}

// A later load runs into the module its first load made, with what the import system gives
// a module; a module that lost any of it gets it back on its next load.
TEST_F(ScriptLoaderTest, LaterLoadsKeepTheModulesImportAttributes) {
    // Counts executions in the module's own globals, so the test can show at its end that every
    // load ran the code in one and the same module.
    const std::string path = dir.write("x.py", "runs = globals().get('runs', 0) + 1\n");
    // One expression for all the attributes, evaluated after each load. It names module and path,
    // which are bound in ns before its first use.
    const char* const checks =
        "module.__spec__.name == module.__name__ and module.__loader__ is module.__spec__.loader "
        "and module.__file__ == path and module.__cached__ is None "
        "and '__builtins__' in vars(module)";
    PyObjectPtr module = load(path);
    ASSERT_TRUE(module) << failure->message;
    PyDict_SetItemString(ns.get(), "module", module.get());
    PyDict_SetItemString(ns.get(), "path", PyObjectPtr(PyUnicode_FromString(path.c_str())).get());
    EXPECT_EQ(reprOf(checks, ns.get()), "True");
    ASSERT_TRUE(load(path));
    EXPECT_EQ(reprOf(checks, ns.get()), "True");
    // Each snippet takes away one attribute: deleted, set to None, or removed from the module's
    // dict. The load after it must restore that one before the next is tried.
    for (const char* unbind : {"del module.__file__", "module.__loader__ = None",
                               "del module.__dict__['__builtins__']"}) {
        SCOPED_TRACE(unbind);
        ASSERT_EQ(runPython(unbind, ns.get()), "");
        ASSERT_TRUE(load(path));
        EXPECT_EQ(reprOf(checks, ns.get()), "True");
    }
    // One first load, one plain repeat and three after the removals make 5, so no load replaced
    // the module or skipped the execution.
    EXPECT_EQ(attribute(module, "runs"), "5");
}

// The whole file is read, whatever its size: the last line binds what the test looks for. The
// sizes go round the thread's read room as it starts, doubles and is given back, and a smaller
// file after a larger one finds nothing of it.
TEST_F(ScriptLoaderTest, WholeSourceIsReadWhateverItsSize) {
    for (const std::size_t size : {12, 16383, 16384, 16385, 32768, 40000, 300000, 12}) {
        const std::string last = "end = " + std::to_string(size) + "\n";
        std::string source = "#" + std::string(size - last.size() - 2, 'x') + "\n" + last;
        ASSERT_EQ(source.size(), size);
        PyObjectPtr module = load(dir.write("sized.py", source));
        ASSERT_TRUE(module) << size;
        EXPECT_EQ(attribute(module, "end"), std::to_string(size));
    }
    PyObjectPtr empty = load(dir.write("empty.py", ""));
    ASSERT_TRUE(empty);
    EXPECT_EQ(attribute(empty, "end"), "AttributeError: module '" +
                                           std::string(PyModule_GetName(empty.get())) +
                                           "' has no attribute 'end'");
}

// A file that reports no size, its source arriving in pieces: read on to its end, not to the
// first short read.
TEST_F(ScriptLoaderTest, SourceWithoutASizeIsReadToItsEnd) {
    const std::string path = dir.path("piped.py");
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    std::thread writer([&path] {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        for (const char* piece : {"first = 1\n", "second = 2\n", "end = 3\n"}) {
            if (::write(fd, piece, std::strlen(piece)) < 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::close(fd);
    });
    PyObjectPtr module = load(path);
    // A writer still waiting for a reader (the load failed before opening) is let go.
    const int release = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer.join();
    if (release >= 0) ::close(release);
    ASSERT_TRUE(module) << (failure ? failure->message : "");
    EXPECT_EQ(attribute(module, "end"), "3");
}

// A file of /proc reports no size and is read at an offset: read whole all the same (it holds
// "Linux", which the execution then looks up).
TEST_F(ScriptLoaderTest, SizelessFileIsReadWhole) {
    EXPECT_FALSE(load("/proc/sys/kernel/ostype"));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, 500);
    EXPECT_THAT(failure->message, StartsWith("NameError: name 'Linux' is not defined\r\n"));
}

// Every load reads, compiles and executes the file again.
TEST_F(ScriptLoaderTest, ChangedFileTakesEffectOnTheNextLoad) {
    // Old and new source have the same length, so a loader that judged changes by file size would
    // miss this one.
    const std::string path = dir.write("x.py", "value = 'old'\n");
    ASSERT_TRUE(load(path));
    dir.write("x.py", "value = 'new'\n");
    PyObjectPtr module = load(path);
    ASSERT_TRUE(module);
    EXPECT_EQ(attribute(module, "value"), "'new'");
}

TEST_F(ScriptLoaderTest, PathsDifferingInLetterCaseAreTwoModules) {
    const std::string path = dir.write("Case.py", "value = 1\n");
    // A hard link gives one file two names. Content and inode are the same, so only the spelling
    // of the path can make the modules differ.
    std::filesystem::create_hard_link(path, dir.path("case.py"));
    PyObjectPtr upper = load(path);
    PyObjectPtr lower = load(dir.path("case.py"));
    ASSERT_TRUE(upper && lower);
    EXPECT_NE(upper.get(), lower.get());
    EXPECT_NE(attribute(upper, "__name__"), attribute(lower, "__name__"));
}

TEST_F(ScriptLoaderTest, TwoUrlPathsForOnePathShareTheModule) {
    const std::string path = dir.write("x.py", "value = 1\n");
    // The URL name takes no part in the module's identity; only the disk path does.
    PyObjectPtr first = load(path, "/one.py");
    PyObjectPtr second = load(path, "/two.py");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(attribute(second, "__file__"), "'" + path + "'");
}

TEST_F(ScriptLoaderTest, FailedExecutionLeavesAFreshModuleForTheNextLoad) {
    const char* const counting = "try:\n    count += 1\nexcept NameError:\n    count = 1\n";
    const std::string path = dir.write("x.py", counting);
    // Two good loads bring count to 2. The failing script raises it to 3 before its exception, so
    // a module that survived would show 4 at the end and only a new one shows 1.
    ASSERT_TRUE(load(path));
    ASSERT_TRUE(load(path));
    // The raise comes after the counting, so the failure strikes when the module's state has
    // already been changed.
    dir.write("x.py", std::string(counting) + "raise RuntimeError('boom')\n");
    EXPECT_FALSE(load(path));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, 500);
    EXPECT_THAT(failure->message, StartsWith("RuntimeError: boom\r\n"));
    EXPECT_EQ(moduleKnown(path), "False");
    dir.write("x.py", counting);
    PyObjectPtr fresh = load(path);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(attribute(fresh, "count"), "1");
}

// Loading a module does not look for application; only loadScriptApplication requires it, as
// MissingApplicationIsAServerErrorWithThePythonText shows.
TEST_F(ScriptLoaderTest, ScriptWithoutApplicationLoads) {
    EXPECT_TRUE(load(dir.write("x.py", "")));
}

TEST_F(ScriptLoaderTest, SourceDecodingFollowsTheCodingCookie) {
    // The byte E9 is é in Latin-1 and is not valid UTF-8 where it stands, so the value comes out
    // right only if the cookie is obeyed.
    PyObjectPtr module =
        load(dir.write("x.py", "# -*- coding: latin-1 -*-\r\nvalue = 'caf\xe9'\r\n"));
    ASSERT_TRUE(module) << failure->message;
    EXPECT_EQ(attribute(module, "value"), "'café'");
}

TEST_F(ScriptLoaderTest, DigestFailureIsAServerErrorWithTheSystemsText) {
    const std::string path = dir.write("x.py", "value = 1\n");
    // Arms the failure just before the load, whose digest of the path is needed to name the
    // module.
    platform::failNextCryptoCall("CryptHashData", NTE_BAD_HASH);
    EXPECT_FALSE(load(path));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, 500);
    EXPECT_EQ(failure->statusText, kServerError);
    EXPECT_EQ(failure->message, systemErrorText(NTE_BAD_HASH));
    // The comparison above would also hold if both texts were empty, so this makes sure there is
    // something to read.
    EXPECT_FALSE(failure->message.empty());
}

// --- Tracebacks show the script's own lines ------------------------------------------------

struct LinesCase {
    const char* label;
    // Raw bytes as they go into the file, including line ends, a byte order mark or Latin-1
    // characters.
    std::string source;
    const char* frame;  // the traceback's frame line and the source line under it
};

class ScriptLoaderLines : public ScriptLoaderTest,
                          public ::testing::WithParamInterface<LinesCase> {};

// The URL name is the path of another file: linecache must not read that one instead.
TEST_P(ScriptLoaderLines, FromTheSourceThatWasRun) {
    const std::string decoy = dir.write("decoy.py", "decoy line 1\ndecoy line 2\ndecoy line 3\n");
    EXPECT_FALSE(load(dir.write("x.py", GetParam().source), decoy));
    ASSERT_TRUE(failure);
    // The expected frame begins with the quote that closes the file name, so the joined text runs
    // from File through the source line without a gap.
    EXPECT_THAT(failure->message, HasSubstr(std::string("File \"") + decoy + GetParam().frame));
    EXPECT_THAT(failure->message, Not(HasSubstr("decoy line")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptLoaderLines,
    ::testing::Values(LinesCase{"Plain", "x = 1\nraise ValueError('v')\n",
                                "\", line 2, in <module>\n    raise ValueError('v')\n"},
                      LinesCase{"CrLf", "x = 1\r\n\r\nraise ValueError('v')\r\n",
                                "\", line 3, in <module>\n    raise ValueError('v')\n"},
                      // A form feed is white space to the tokenizer, no line end.
                      LinesCase{"FormFeed", "\fx = 1\nraise ValueError('v')\n",
                                "\", line 2, in <module>\n    raise ValueError('v')\n"},
                      LinesCase{"CodingCookie",
                                "# -*- coding: latin-1 -*-\nraise ValueError('caf\xe9')\n",
                                "\", line 2, in <module>\n    raise ValueError('caf\xc3\xa9')\n"},
                      LinesCase{"ByteOrderMark", "\xEF\xBB\xBFx = 1\nraise ValueError('v')\n",
                                "\", line 2, in <module>\n    raise ValueError('v')\n"},
                      LinesCase{"NoFinalNewline", "def f():\n    raise ValueError('v')\nf()",
                                "\", line 2, in f\n    raise ValueError('v')\n"}),
    [](const ::testing::TestParamInfo<LinesCase>& info) { return info.param.label; });

TEST_F(ScriptLoaderTest, LinesFollowTheFileFromOneLoadToTheNext) {
    const std::string path = dir.write("x.py", "def f():\n    raise ValueError('old')\n");
    ASSERT_TRUE(load(path));
    const std::string changed = "def f():\n    pass\n    raise ValueError('new')\n";
    PyObjectPtr module = load(dir.write("x.py", changed));
    ASSERT_TRUE(module);
    PyDict_SetItemString(ns.get(), "module", module.get());
    // A frame that runs after the load, as the application's do.
    EXPECT_EQ(raisedLine("module.f()"), "\"raise ValueError('new')\"");
}

// A script run again unchanged keeps its entry; whatever happened to the entry in between
// (the cache cleared, the entry replaced, its lines changed) is put right by the next load.
TEST_F(ScriptLoaderTest, LinesAreBackAfterTheCacheLostThem) {
    const std::string path = dir.write("x.py", "x = 1\nraise_here = 2\n");
    // A linecache entry is a tuple whose member 2 is the list of source lines, each with its
    // newline.
    const char* const lines = "__import__('linecache').cache['/app/x.py'][2]";
    ASSERT_TRUE(load(path));
    EXPECT_EQ(reprOf(lines, ns.get()), "['x = 1\\n', 'raise_here = 2\\n']");
    // The last two change the list in place: the cache still holds the same entry and list
    // objects, so only a comparison of the contents reveals that the lines are no longer the
    // script's.
    const char* const upsets[] = {
        "__import__('linecache').clearcache()",
        "__import__('linecache').cache['/app/x.py'] = (1, None, ['other\\n'], '/app/x.py')",
        "__import__('linecache').cache['/app/x.py'][2][1] = 'changed\\n'",
        "__import__('linecache').cache['/app/x.py'][2].append('more\\n')",
    };
    for (const char* upset : upsets) {
        ASSERT_EQ(runPython(upset, ns.get()), "") << upset;
        ASSERT_TRUE(load(path)) << upset;
        EXPECT_EQ(reprOf(lines, ns.get()), "['x = 1\\n', 'raise_here = 2\\n']") << upset;
    }
}

// The lines' entry made last time goes when the next load replaces it, and with it whatever the
// script hung on it: its __del__ may give the interpreter lock up, and another thread that takes
// the lock and loads a script meanwhile must not then wait for the first. Run in a child process
// so that such a deadlock fails the test instead of hanging it.
TEST_F(ScriptLoaderTest, ReplacedLinesRunningPythonCodeHoldUpNoOtherLoad) {
    const std::string first = dir.write("x.py", "x = 1\n");
    const std::string second = dir.write("y.py", "y = 1\n");
    ASSERT_TRUE(load(first));
    // The extra object makes the list differ from the script's lines, so the next load replaces
    // the entry and drops the last reference to Slow. Its __del__ signals dying and then sleeps,
    // and the sleep gives up the interpreter lock in the middle of that load.
    ASSERT_EQ(runPython("import linecache, threading, time\n"
                        "dying = threading.Event()\n"
                        "class Slow:\n"
                        "    def __del__(self):\n"
                        "        dying.set()\n"
                        "        time.sleep(0.2)\n"
                        "linecache.cache['/app/x.py'][2].append(Slow())\n",
                        ns.get()),
              "");
    PyOS_BeforeFork();
    const pid_t child = fork();
    if (child == 0) {
        PyOS_AfterFork_Child();
        // Gives up the lock that the forking thread held, so the two loads can each take it
        // through a GilHold of their own.
        PyThreadState* const saved = PyEval_SaveThread();
        // Either load's failure is its HTTP error; the child reports only that one came.
        const auto loads = [](const std::string& path, const std::string& name) {
            try {
                // The module reference is dropped inside this expression, while the calling thread
                // still holds the interpreter lock.
                return bool(PyObjectPtr(loadScriptModule(path, name)));
            } catch (const HttpException&) {
                return false;
            }
        };
        bool otherLoaded = false;
        std::thread other([&] {
            GilHold hold;
            // Waits, with the lock released, until the first load is inside __del__. A timeout
            // does not raise, so the second load is tried in that case too.
            otherLoaded =
                runPython("dying.wait(5)", ns.get()).empty() && loads(second, "/app/y.py");
        });
        bool firstLoaded = false;
        {
            // The hold ends with this block, before the join: a thread that joined while holding
            // the lock would keep the other from ever finishing.
            GilHold hold;
            firstLoaded = loads(first, kScriptName);
        }
        other.join();
        PyEval_RestoreThread(saved);
        _exit(firstLoaded && otherLoaded ? 0 : 1);
    }
    PyOS_AfterFork_Parent();
    ASSERT_GT(child, 0);
    // The parent still has its own copy of the Slow object. It gets a __del__ that does nothing
    // and is taken off the list, so no later load in this process has to sit through the sleep.
    ASSERT_EQ(runPython("Slow.__del__ = lambda self: None\nlinecache.cache['/app/x.py'][2].pop()",
                        ns.get()),
              "");
    int status = 0;
    pid_t ended = 0;
    // Polls for up to 100 times 50 ms, about 5 seconds. With WNOHANG, waitpid returns 0 as long as
    // the child is running.
    for (int waited = 0; waited < 100 && ended == 0; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ended = waitpid(child, &status, WNOHANG);
    }
    if (ended == 0) {
        // A child that is still running is stuck; it is killed and reaped so that it does not
        // outlive the test.
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the loads wait for each other";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Each URL below a script names it anew; linecache must not grow with them. The names are this
// test's own: entries other tests leave behind are no concern of it.
TEST_F(ScriptLoaderTest, LinecacheHoldsOneEntryPerModule) {
    const std::string path = dir.write("x.py", "def f():\n    raise ValueError('v')\n");
    PyObjectPtr module;
    for (int i = 0; i < 50; ++i) {
        module = load(path, "/one-entry/x.py/item/" + std::to_string(i));
        ASSERT_TRUE(module);
    }
    ASSERT_TRUE(load(dir.write("other.py", "y = 1\n"), "/one-entry/other.py"));
    PyDict_SetItemString(ns.get(), "module", module.get());
    EXPECT_EQ(
        reprOf("sorted(k for k in __import__('linecache').cache if k.startswith('/one-entry/'))",
               ns.get()),
        "['/one-entry/other.py', '/one-entry/x.py/item/49']");
    // A frame compiled under an earlier name still shows its line, read through the loader.
    ASSERT_EQ(runPython("f = module.f\n"
                        "f.__code__ = f.__code__.replace(co_filename='/one-entry/x.py/item/0')\n",
                        ns.get()),
              "");
    EXPECT_EQ(raisedLine("f()"), "\"raise ValueError('v')\"");
}

// --- The application, fetched with the module's execution -----------------------------------

TEST_F(ScriptLoaderTest, ApplicationIsWhatTheExecutionBound) {
    const std::string path = dir.write("x.py", "application = 'first'\n");
    PyObjectPtr first(loadScriptApplication(path, kScriptName));
    // The new source reads application before binding it, which works only in the module left by
    // the first load. The result must then be the value of this run, not the earlier one.
    dir.write("x.py", "application = application + ' then second'\n");
    PyObjectPtr second(loadScriptApplication(path, kScriptName));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(std::string(PyUnicode_AsUTF8(first.get())), "first");
    EXPECT_EQ(std::string(PyUnicode_AsUTF8(second.get())), "first then second");
}

TEST_F(ScriptLoaderTest, MissingApplicationIsAServerErrorWithThePythonText) {
    const std::string path = dir.write("x.py", "value = 1\n");
    try {
        PyObjectPtr(loadScriptApplication(path, kScriptName));
        // Without this, a load that wrongly succeeded would skip the handler and let the test
        // pass.
        ADD_FAILURE() << "loaded";
    } catch (const HttpException& error) {
        EXPECT_EQ(error.statusCode, 500);
        EXPECT_THAT(error.what(), StartsWith("AttributeError: module '"));
        EXPECT_THAT(error.what(), HasSubstr("has no attribute 'application'"));
    }
    EXPECT_FALSE(PyErr_Occurred());
}

}  // namespace
}  // namespace quoril::test
