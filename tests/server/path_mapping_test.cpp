/*
 * Checks how a request target is taken apart and led to a script, a static file, a redirect or a
 * refusal. splitTarget separates path and query, decodeUrlPath undoes the percent escapes and
 * refuses ambiguous paths, and ScriptMap looks the result up in real folders. The fixtures build
 * those folders, with links that stay inside the root and links that leave it; SiteMapTest adds an
 * app under a mount and static folders to the same map. The last tests use a map that has an app
 * and no root.
 */
#include "http/path_mapping.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quoril::server {
namespace {

namespace fs = std::filesystem;
using Outcome = ScriptMapping::Outcome;

TEST(DecodeUrlPath, DecodesOrRefuses) {
    // Escapes are decoded before the dot segments are looked for, so "%2e%2e" is refused just like
    // "..", even where the path would stay inside the root. An escaped slash or backslash is
    // refused, not decoded, since it would change where the segments end. Control characters and
    // broken escapes fail as well, while doubled slashes are kept for the caller.
    struct Case {
        const char* raw;
        bool ok;
        const char* decoded;
    } cases[] = {
        {"/hello.py", true, "/hello.py"},
        {"/h%65llo.py", true, "/hello.py"},
        {"/a%20b/c.py", true, "/a b/c.py"},
        {"/caf%C3%A9.py", true, "/caf\xc3\xa9.py"},
        {"/a/", true, "/a/"},
        {"/a//b.py", true, "/a//b.py"},
        // Names made of dots and more are names; only "." and ".." are dot segments.
        {"/.../x.py", true, "/.../x.py"},
        {"/..a/.b/c./d..", true, "/..a/.b/c./d.."},
        {"/a.", true, "/a."},
        {"/.", false, ""},
        {"/a/.", false, ""},
        {"/a/..", false, ""},
        {"/a/./", false, ""},
        {"/a//../b.py", false, ""},
        {"/a/%2e", false, ""},
        {"/..", false, ""},
        {"/../x.py", false, ""},
        {"/a/../../x.py", false, ""},
        {"/%2e%2e/x.py", false, ""},
        {"/%2E%2e/x.py", false, ""},
        {"/.%2e/x.py", false, ""},
        {"/./x.py", false, ""},
        {"/a%2fb.py", false, ""},
        {"/a%2Fb.py", false, ""},
        {"/a%5cb.py", false, ""},
        {"/a\\b.py", false, ""},
        {"/a%00.py", false, ""},
        {"/a%0a.py", false, ""},
        {"/a%7f.py", false, ""},
        {"/a%zz.py", false, ""},
        {"/a%4", false, ""},
        {"/a%", false, ""},
        {"relative.py", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        DecodedPath d = decodeUrlPath(c.raw);
        EXPECT_EQ(d.ok, c.ok) << c.raw;
        if (c.ok) {
            EXPECT_EQ(d.path, c.decoded) << c.raw;
        }
        if (!c.ok) {
            // The reason must be filled in, so that a refusal can be explained.
            EXPECT_FALSE(d.reason.empty()) << c.raw;
        }
    }
}

TEST(SplitTarget, OriginAndAbsoluteForms) {
    // Only the first '?' divides path and query, so "/a.py?q=?" has the query "q=?". A full URL
    // without a path means "/", and its scheme may be in capitals. The forms "*" and "host:port"
    // name no path and are refused, as is a target with a fragment.
    struct Case {
        const char* target;
        bool ok;
        const char* path;
        const char* query;
    } cases[] = {
        {"/a.py", true, "/a.py", ""},
        {"/a.py?x=1&y=2", true, "/a.py", "x=1&y=2"},
        {"/a.py?", true, "/a.py", ""},
        {"/a.py?q=?", true, "/a.py", "q=?"},
        {"http://example.org/a.py?x", true, "/a.py", "x"},
        {"HTTP://example.org", true, "/", ""},
        {"*", false, "", ""},
        {"example.org:443", false, "", ""},
        {"/a.py#frag", false, "", ""},
    };
    for (const Case& c : cases) {
        std::string path, query;
        EXPECT_EQ(splitTarget(c.target, path, query), c.ok) << c.target;
        if (c.ok) {
            EXPECT_EQ(path, c.path) << c.target;
            EXPECT_EQ(query, c.query) << c.target;
        }
    }
}

// root/ with scripts, a directory with index.py, and links that stay in or leave the root.
class ScriptMapTest : public ::testing::Test {
  protected:
    void SetUp() override {
        base_ = temp_.path();
        root_ = base_ / "root";
        fs::create_directories(root_ / "sub");
        // A folder whose name ends in .py: the ending alone must not make it the script, or
        // "/pkg.py/inner.py" could never be reached.
        fs::create_directories(root_ / "pkg.py");
        fs::create_directories(base_ / "outside");
        touch(root_ / "hello.py");
        touch(root_ / "app.py");
        touch(root_ / "sub" / "index.py");
        touch(root_ / "sub" / "page.txt");
        touch(root_ / "pkg.py" / "inner.py");
        fs::create_directories(root_ / "shop" / "deep");
        fs::create_directories(root_ / ".git");
        touch(root_ / "shop" / "index.py");
        touch(root_ / "shop" / "style.css");
        touch(root_ / ".git" / "config");
        touch(root_ / "sub" / ".env");
        touch(root_ / ".hidden.py");
        // A link can be made before its target exists; secret.py follows on the next line.
        fs::create_symlink(base_ / "outside" / "secret.py", root_ / "shop" / "leak.txt");
        touch(base_ / "outside" / "secret.py");
        fs::create_symlink(base_ / "outside" / "secret.py", root_ / "leak.py");
        fs::create_symlink(base_ / "outside", root_ / "out");
        // These two links stay inside the root and must work, unlike the ones above, which lead
        // out of it.
        fs::create_symlink(root_ / "hello.py", root_ / "alias.py");
        fs::create_symlink(root_ / "sub", root_ / "linked");
        // Nothing is ever created at this target, so the link exists while the file behind it does
        // not.
        fs::create_symlink(base_ / "nowhere.py", root_ / "dangling.py");
        // The map is given the canonical root, the same form that physical() uses for the expected
        // script paths.
        map_ = std::make_unique<ScriptMap>(fs::canonical(root_).string());
    }
    static void touch(const fs::path& p) { std::ofstream(p) << "application = None\n"; }
    // The relative part brings its own leading slash, so "/sub/index.py" is simply put behind the
    // root.
    std::string physical(const char* relative) const {
        return fs::canonical(root_).string() + relative;
    }

    // Members are destroyed in reverse order: the map goes first and the temporary folder last.
    test::TempDir temp_;
    fs::path base_, root_;
    std::unique_ptr<ScriptMap> map_;
};

// One name longer than the system allows, in a path that is short enough as a whole. With a
// NAME_MAX of 255 it has 256 letters before the ".py".
const std::string kLongName = "/sub/" + std::string(NAME_MAX + 1, 'a') + ".py";
std::string longPath() {
    // Here each name is allowed and the sum is too long: segments of 201 characters are added
    // until PATH_MAX is reached. With 4096 that takes 21 of them, 4221 characters.
    std::string path;
    while (path.size() < PATH_MAX) path += "/" + std::string(200, 'b');
    return path + ".py";
}
// Kept for the life of the program, because the table rows below hold bare pointers into these
// strings.
const std::string kLongPath = longPath();
// "/1/2/.../n": paths of more segments than most, around where their list stops fitting in place.
std::string levels(int n) {
    std::string path;
    for (int i = 1; i <= n; ++i) path += "/" + std::to_string(i);
    return path;
}
// With the folder in front and the script behind, these have 16, 17 and 32 segments.
const std::string kDeepScripts[] = {"/nodir" + levels(14) + "/x.py",
                                    "/nodir" + levels(15) + "/x.py",
                                    "/nodir" + levels(30) + "/x.py"};
// These have 15, 16 and 31 segments and name no file, so the nearest index.py has to be found from
// far below; the last also ends in a slash.
const std::string kDeepFallThroughs[] = {"/shop" + levels(14), "/shop" + levels(15),
                                         "/shop" + levels(30) + "/"};

TEST_F(ScriptMapTest, MapsUrlsToScripts) {
    // The script name is the part of the URL that leads to the script, and what follows it is left
    // for the script: "/shop/users/7" with "/shop" leaves "/users/7". A missing .py at the end is
    // still mapped to a script, but "/nope.py/more" is not. Names with a leading dot and links out
    // of the root give NotFound; they do not fall through to an index.py above, as "/shop/.x/y"
    // shows.
    struct Case {
        const char* raw;
        const char* query;
        Outcome outcome;
        const char* urlPath;
        const char* script;  // relative to the root
        // Spelled as in the URL, repeated slashes included: "//app.py//x" gives "//app.py",
        // although the script is "/app.py".
        const char* scriptName;
    } cases[] = {
        {"/hello.py", "", Outcome::Script, "/hello.py", "/hello.py", "/hello.py"},
        {"/h%65llo.py", "", Outcome::Script, "/hello.py", "/hello.py", "/hello.py"},
        {"/app.py/users/7", "", Outcome::Script, "/app.py/users/7", "/app.py", "/app.py"},
        {"/app.py/", "", Outcome::Script, "/app.py/", "/app.py", "/app.py"},
        {"/%61pp.py/a%20b", "", Outcome::Script, "/app.py/a b", "/app.py", "/app.py"},
        {"//app.py//x", "", Outcome::Script, "//app.py//x", "/app.py", "//app.py"},
        {"//shop//users", "", Outcome::Script, "//shop//users", "/shop/index.py", "//shop"},
        {"/nope.py", "", Outcome::Script, "/nope.py", "/nope.py", "/nope.py"},
        {"/nodir/x.py", "", Outcome::Script, "/nodir/x.py", "/nodir/x.py", "/nodir/x.py"},
        {"/sub/", "", Outcome::Script, "/sub/", "/sub/index.py", "/sub"},
        {"/sub/index.py", "", Outcome::Script, "/sub/index.py", "/sub/index.py", "/sub/index.py"},
        {"/pkg.py/inner.py", "", Outcome::Script, "/pkg.py/inner.py", "/pkg.py/inner.py",
         "/pkg.py/inner.py"},
        // The script path is the resolved one; the URL path stays as asked.
        {"/alias.py", "", Outcome::Script, "/alias.py", "/hello.py", "/alias.py"},
        {"/linked/", "", Outcome::Script, "/linked/", "/sub/index.py", "/linked"},
        {"/linked/new.py", "", Outcome::Script, "/linked/new.py", "/sub/new.py", "/linked/new.py"},
        {"/linked/nodir/x.py", "", Outcome::Script, "/linked/nodir/x.py", "/sub/nodir/x.py",
         "/linked/nodir/x.py"},
        {"/linked/page.txt", "", Outcome::StaticFile, "/linked/page.txt", "/sub/page.txt", ""},
        {"/linked/gone", "", Outcome::Script, "/linked/gone", "/sub/index.py", "/linked"},
        {"/", "", Outcome::NotFound, "", "", ""},
        {"/sub/page.txt", "", Outcome::StaticFile, "/sub/page.txt", "/sub/page.txt", ""},
        {"/shop/style.css", "", Outcome::StaticFile, "/shop/style.css", "/shop/style.css", ""},
        // Naming no existing file: the nearest index.py above.
        {"/sub/missing", "", Outcome::Script, "/sub/missing", "/sub/index.py", "/sub"},
        {"/shop/users/7", "", Outcome::Script, "/shop/users/7", "/shop/index.py", "/shop"},
        {"/shop/deep/x/", "", Outcome::Script, "/shop/deep/x/", "/shop/index.py", "/shop"},
        {"/shop/deep/", "", Outcome::Script, "/shop/deep/", "/shop/index.py", "/shop"},
        {"/shop/style.css/more", "", Outcome::Script, "/shop/style.css/more", "/shop/index.py",
         "/shop"},
        {"/sub/page.txt/x.py", "", Outcome::Script, "/sub/page.txt/x.py", "/sub/index.py", "/sub"},
        {"/shop/leak.txt", "", Outcome::NotFound, "", "", ""},
        {"/.git/config", "", Outcome::NotFound, "", "", ""},
        {"/.git/", "", Outcome::NotFound, "", "", ""},
        {"/sub/.env", "", Outcome::NotFound, "", "", ""},
        {"/sub/.nothing", "", Outcome::NotFound, "", "", ""},
        {"/.hidden.py", "", Outcome::NotFound, "", "", ""},
        {"/shop/.x/y", "", Outcome::NotFound, "", "", ""},
        {"/nope.py/more", "", Outcome::NotFound, "", "", ""},
        {"/nodir/", "", Outcome::NotFound, "", "", ""},
        {"/leak.py", "", Outcome::NotFound, "", "", ""},
        {"/out/secret.py", "", Outcome::NotFound, "", "", ""},
        {"/out/nope.py", "", Outcome::NotFound, "", "", ""},
        {"/dangling.py", "", Outcome::NotFound, "", "", ""},
        // Names too long for any file: not for the loader to fail on.
        {kLongName.c_str(), "", Outcome::NotFound, "", "", ""},
        {kLongPath.c_str(), "", Outcome::NotFound, "", "", ""},
        {"/../root/hello.py", "", Outcome::BadRequest, "", "", ""},
        {"/%2e%2e/outside/secret.py", "", Outcome::BadRequest, "", "", ""},
        {"/sub%2findex.py", "", Outcome::BadRequest, "", "", ""},
        {"/hello.py%00.txt", "", Outcome::BadRequest, "", "", ""},
    };
    // Copied into a vector so that the rows for the deep paths can join; the copies share the
    // pointers, not the text.
    std::vector<Case> all(std::begin(cases), std::end(cases));
    for (const std::string& url : kDeepScripts)
        all.push_back({url.c_str(), "", Outcome::Script, url.c_str(), url.c_str(), url.c_str()});
    for (const std::string& url : kDeepFallThroughs)
        all.push_back({url.c_str(), "", Outcome::Script, url.c_str(), "/shop/index.py", "/shop"});
    for (const Case& c : all) {
        ScriptMapping m = map_->map(c.raw, c.query);
        EXPECT_EQ(m.outcome, c.outcome) << c.raw;
        if (c.outcome == Outcome::Script || c.outcome == Outcome::StaticFile) {
            EXPECT_EQ(m.urlPath, c.urlPath) << c.raw;
            // The path on disk is compared in its resolved form, which is how "/linked/" comes to
            // expect "/sub/index.py".
            EXPECT_EQ(m.scriptPath, physical(c.script)) << c.raw;
        }
        if (c.outcome == Outcome::Script) {
            EXPECT_EQ(m.scriptName, c.scriptName) << c.raw;
        }
    }
}

TEST_F(ScriptMapTest, DirectoryWithoutSlashRedirectsKeepingTheQuery) {
    // Without the slash, a relative link in the page would be resolved beside the folder: "x" seen
    // from "/sub" is "/x", but from "/sub/" it is "/sub/x".
    ScriptMapping m = map_->map("/sub", "a=1");
    ASSERT_EQ(m.outcome, Outcome::Redirect);
    EXPECT_EQ(m.location, "/sub/?a=1");
    // An empty query leaves no '?' behind.
    EXPECT_EQ(map_->map("/sub", "").location, "/sub/");
    // A location beginning with "//" would send the client to the host "sub".
    EXPECT_EQ(map_->map("//sub", "").location, "/sub/");
    EXPECT_EQ(map_->map("///sub", "q").location, "/sub/?q");
}

// The root itself is resolved again at each mapping: swapped for a link to another folder, it
// leads nowhere, whatever that folder holds.
TEST_F(ScriptMapTest, ARootSwappedForALinkMapsNothingBeyondIt) {
    // The other folder is filled with files that would answer these URLs, so NotFound cannot come
    // from mere absence.
    touch(base_ / "outside" / "index.py");
    fs::create_directories(base_ / "outside" / "dir");
    touch(base_ / "outside" / "dir" / "index.py");
    touch(base_ / "outside" / "page.txt");
    // The map was built in SetUp and still holds the old path, which now leads through a link.
    fs::rename(root_, base_ / "moved");
    fs::create_directory_symlink(base_ / "outside", root_);
    for (const char* url : {"/secret.py", "/page.txt", "/", "/dir/", "/dir/x", "/missing"}) {
        EXPECT_EQ(map_->map(url, "").outcome, Outcome::NotFound) << url;
    }
}

// Beside the root's script map: an app under a mount, and static folders at their URLs.
class SiteMapTest : public ScriptMapTest {
  protected:
    void SetUp() override {
        // Needed first: it sets base_ and root_ and creates the map that is extended below.
        // GoogleTest calls only this override, not the one it hides.
        ScriptMapTest::SetUp();
        fs::create_directories(root_ / "api" / "sub");
        touch(root_ / "api" / "hello.py");
        touch(root_ / "api" / "logo.png");
        touch(root_ / "api" / ".env");
        touch(root_ / "api" / "sub" / "index.py");
        assets_ = base_ / "assets";
        fs::create_directories(assets_ / "css");
        // A folder of the same name lies inside the assets, so "/static/big" could be read two
        // ways.
        fs::create_directories(assets_ / "big");
        touch(assets_ / "css" / "site.css");
        touch(assets_ / "a.py");
        touch(assets_ / ".hidden");
        fs::create_symlink(assets_ / "css" / "site.css", assets_ / "alias.css");
        fs::create_symlink(base_ / "outside" / "secret.py", assets_ / "out");
        // A link into the root still leaves the static folder and is refused there, although the
        // root would serve the same file.
        fs::create_symlink(root_ / "sub", assets_ / "rootlink");
        big_ = base_ / "big";
        fs::create_directories(big_);
        touch(big_ / "x.bin");
        // The app's script does not exist on disk; the map hands its path on without looking.
        map_->mountApp("/api", "/private/quoril-app.py");
        // A fatal failure in SetUp keeps the test body from running on a half-built map. One URL
        // is given without a slash at the end and one with it, and both must work.
        ASSERT_TRUE(map_->addStaticFolder("/static", fs::canonical(assets_).string()));
        ASSERT_TRUE(map_->addStaticFolder("/static/big/", fs::canonical(big_).string()));
    }
    fs::path assets_, big_;
};

TEST_F(SiteMapTest, MapsTheAppStaticFoldersAndTheRootTogether) {
    const std::string root = fs::canonical(root_).string();
    const std::string assets = fs::canonical(assets_).string();
    const std::string big = fs::canonical(big_).string();
    const std::string app = "/private/quoril-app.py";
    // Under the mount, even "/api/.env" and a folder without its slash go to the app, with no
    // refusal or redirect. The longest matching URL is final: site.css is not looked for in the
    // shorter "/static" when "/static/big" lacks it. Prefixes match whole segments, so "/apix" and
    // "/staticx" belong to neither.
    struct Case {
        const char* raw;
        Outcome outcome;
        // A string and not a pointer, since the values are joined on the spot and the temporaries
        // would be gone by the time they are read.
        std::string script;  // or the static file
        const char* scriptName;
        std::string folder;  // of a static file
    } cases[] = {
        // Under the mount: the app, unless a static file of the root is named.
        {"/api", Outcome::Script, app, "/api", ""},
        {"/api/", Outcome::Script, app, "/api", ""},
        {"/api//users/7", Outcome::Script, app, "/api", ""},
        {"/api/hello.py", Outcome::Script, app, "/api", ""},
        {"/api/sub/", Outcome::Script, app, "/api", ""},
        {"/api/sub", Outcome::Script, app, "/api", ""},
        {"/api/missing.py/x", Outcome::Script, app, "/api", ""},
        {"/api/.env", Outcome::Script, app, "/api", ""},
        {"/api/logo.png", Outcome::StaticFile, root + "/api/logo.png", "", root},
        {"/api/logo.png/x", Outcome::Script, app, "/api", ""},
        {"/api/%2e%2e/hello.py", Outcome::BadRequest, "", "", ""},
        // Outside it: the script map as ever.
        {"/apix", Outcome::NotFound, "", "", ""},
        {"/hello.py", Outcome::Script, root + "/hello.py", "/hello.py", ""},
        {"/sub/page.txt", Outcome::StaticFile, root + "/sub/page.txt", "", root},
        // Static folders: regular files inside, nothing run, no listing; the longest URL wins.
        {"/static/css/site.css", Outcome::StaticFile, assets + "/css/site.css", "", assets},
        {"/static//css//site.css", Outcome::StaticFile, assets + "/css/site.css", "", assets},
        {"/static/alias.css", Outcome::StaticFile, assets + "/css/site.css", "", assets},
        {"/static/a.py", Outcome::StaticFile, assets + "/a.py", "", assets},
        {"/static/big/x.bin", Outcome::StaticFile, big + "/x.bin", "", big},
        {"/static/big/site.css", Outcome::NotFound, "", "", ""},
        {"/static/out", Outcome::NotFound, "", "", ""},
        {"/static/rootlink/page.txt", Outcome::NotFound, "", "", ""},
        {"/static/.hidden", Outcome::NotFound, "", "", ""},
        {"/static/css/", Outcome::NotFound, "", "", ""},
        {"/static/css", Outcome::NotFound, "", "", ""},
        {"/static", Outcome::NotFound, "", "", ""},
        {"/static/", Outcome::NotFound, "", "", ""},
        {"/static/missing.css", Outcome::NotFound, "", "", ""},
        {"/static/css/site.css/x", Outcome::NotFound, "", "", ""},
        {"/staticx/a.py", Outcome::Script, root + "/staticx/a.py", "/staticx/a.py", ""},
    };
    for (const Case& c : cases) {
        ScriptMapping m = map_->map(c.raw, "");
        EXPECT_EQ(m.outcome, c.outcome) << c.raw;
        if (c.outcome == Outcome::Script || c.outcome == Outcome::StaticFile) {
            EXPECT_EQ(m.scriptPath, c.script) << c.raw;
        }
        if (c.outcome == Outcome::Script) {
            // The URL path includes the mount and keeps its doubled slashes; only the escapes are
            // undone.
            EXPECT_EQ(m.urlPath, decodeUrlPath(c.raw).path) << c.raw;
            EXPECT_EQ(m.scriptName, c.scriptName) << c.raw;
        }
        if (c.outcome == Outcome::StaticFile) {
            // The mapping names the folder the file was found in, which shows whether the root or
            // a static folder answered. Its descriptor has to be open.
            EXPECT_EQ(map_->folderPath(m.folder), c.folder) << c.raw;
            EXPECT_GE(map_->folderFd(m.folder), 0) << c.raw;
        }
    }
}

// An app alone, at "/": every URL is the app's, with an empty SCRIPT_NAME.
TEST(AppAloneMap, EveryUrlGoesToTheApp) {
    // Braces, because with parentheses this line would declare a function. The empty text means
    // there is no root to search.
    ScriptMap map{std::string()};
    map.mountApp("/", "/private/quoril-app.py");
    // The rules about dots and .py names belong to the root's files, so none of these URLs is held
    // back from the app.
    for (const char* url : {"/", "/x.py", "/a/b/", "//a", "/.well-known/x"}) {
        ScriptMapping m = map.map(url, "");
        EXPECT_EQ(m.outcome, Outcome::Script) << url;
        EXPECT_EQ(m.urlPath, url) << url;
        EXPECT_EQ(m.scriptName, "") << url;
        EXPECT_EQ(m.scriptPath, "/private/quoril-app.py") << url;
    }
    // Decoding comes before the app is chosen, so a path it refuses does not reach the app either.
    EXPECT_EQ(map.map("/a%2fb", "").outcome, Outcome::BadRequest);
}

TEST(AppAloneMap, UnderAMountOnlyWithoutRoot) {
    ScriptMap map{std::string()};
    map.mountApp("/shop", "/private/quoril-app.py");
    EXPECT_EQ(map.map("/shop/cart", "").outcome, Outcome::Script);
    // "/shopping" begins with the same letters but is another segment. With no root to fall back
    // on, whatever lies outside the mount is not found.
    for (const char* url : {"/", "/shopping", "/x.py"})
        EXPECT_EQ(map.map(url, "").outcome, Outcome::NotFound) << url;
}

}  // namespace
}  // namespace quoril::server
