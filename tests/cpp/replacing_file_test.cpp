/*
 * Checks how a target name is walked through symbolic links to an open folder and a last name, and
 * how a file there is replaced by way of a temporary one. The tests build real folders and links
 * in a scratch folder, then compare what was reached with what the system reports. Writing goes
 * through open, write and commit in that order, and the target keeps its old bytes until commit
 * succeeds. Some tests depend on process-wide state: the effective user, the working folder and
 * the installed interrupt check.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/base/interrupt.h"
#include "core/base/replacing_file.h"
#include "scratch_folder.h"

using namespace zolt;

namespace {

// The stream is a temporary, so it is flushed and closed before the function returns and the text
// can be read back at once. An existing file is truncated.
void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The text is stored as given and need not lead anywhere, which permits dangling links and loops.
// lchown changes the link itself, where chown would change the file it leads to. Handing a link to
// another owner takes the superuser.
void link(const std::string& text, const std::string& path, uid_t owner = ::geteuid()) {
    ASSERT_EQ(::symlink(text.c_str(), path.c_str()), 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path << ": " << std::strerror(errno);
}

void folder(const std::string& path, mode_t mode, uid_t owner = ::geteuid()) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
    // The mode is set separately because mkdir filters its argument through the umask, which would
    // take write permission from a folder meant to be 01777.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// The file that (folder, name) designates is `expected`, or would be made as it.
void expect_designates(const ResolvedName& resolved, const std::string& expected) {
    // Only the parent folder has to exist, so a name yet to be created passes too. Folders are
    // compared by inode, which makes the spelling of the path irrelevant.
    const std::size_t slash = expected.find_last_of('/');
    struct stat want, got;
    ASSERT_EQ(::stat(expected.substr(0, slash).c_str(), &want), 0) << expected;
    ASSERT_EQ(::fstat(resolved.folder, &got), 0);
    EXPECT_EQ(got.st_ino, want.st_ino) << expected;
    EXPECT_EQ(resolved.name, expected.substr(slash + 1));
}

// Owns the folder descriptor of a resolved name for the length of a scope. A copy would close the
// same descriptor a second time, so keep it in one place.
struct Resolved {
    ResolvedName name;
    std::string reason;
    bool ok;
    explicit Resolved(const std::string& target) { ok = resolve_target_name(target, name, reason); }
    ~Resolved() {
        if (name.folder >= 0) ::close(name.folder);
    }
};

// Another user, and one more who owns the shared folders; neither needs to exist.
constexpr uid_t stranger = 4244;
constexpr uid_t folder_owner = 4245;

}  // namespace

TEST(ReplacingFile, ChainsOfOwnLinksLeadWhereTheSystemWouldGo) {
    test::ScratchFolder scratch;
    const std::string base = scratch.path();
    folder(base + "/real", 0700);
    folder(base + "/real/inner", 0700);
    folder(base + "/sticky", 01777);
    put(base + "/real/file", "x");
    link("real/file", base + "/relative");
    link(base + "/relative", base + "/to_link");                  // absolute, to a link
    link("../real", base + "/sticky/folder");                     // own link in a sticky folder
    link("inner/..", base + "/real/up");                          // ".." after a real folder
    link("nowhere", base + "/real/dangling");
    struct Case {
        std::string target, expected, shown;
    };
    // The shown path replaces each link by its text and keeps "..", since dropping it together
    // with the name before it could change the meaning when that name is a link. Thus
    // sticky/folder/file, with folder leading to ../real, is shown as sticky/../real/file. Doubled
    // slashes and "." disappear.
    const std::vector<Case> cases = {
        {base + "/relative", base + "/real/file", base + "/real/file"},
        {base + "/to_link", base + "/real/file", base + "/real/file"},
        {base + "/sticky/folder/file", base + "/real/file", base + "/sticky/../real/file"},
        {base + "/real/up/file", base + "/real/file", base + "/real/inner/../file"},
        {base + "/real/dangling", base + "/real/nowhere", base + "/real/nowhere"},
        {base + "//real/./file", base + "/real/file", base + "/real/file"},
    };
    for (const Case& c : cases) {
        Resolved r(c.target);
        ASSERT_TRUE(r.ok) << c.target << ": " << r.reason;
        expect_designates(r.name, c.expected);
        EXPECT_EQ(r.name.shown, c.shown) << c.target;
    }
    // Relative to the working folder, from where the walk starts.
    char previous[4096];
    // The working folder belongs to the whole process, so it is remembered here and restored at
    // the end for the tests that follow.
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(::chdir(base.c_str()), 0);
    {
        Resolved r("relative");
        // Not an ASSERT, because returning here would skip the chdir back.
        EXPECT_TRUE(r.ok) << r.reason;
        if (r.ok) expect_designates(r.name, base + "/real/file");
        EXPECT_EQ(r.name.shown, "real/file");
    }
    ASSERT_EQ(::chdir(previous), 0);
}

TEST(ReplacingFile, NamesThatCannotBeAFileFailWithTheSystemsReason) {
    test::ScratchFolder scratch;
    const std::string base = scratch.path();
    put(base + "/file", "x");
    link("loop_b", base + "/loop_a");
    link("loop_a", base + "/loop_b");
    struct Case {
        std::string target;
        int code;
    };
    // A missing folder in the middle fails, unlike a missing last name, which is a file still to
    // be made. A regular file in the middle gives ENOTDIR, and a name ending in a slash can only
    // be a folder.
    const std::vector<Case> cases = {
        {"", ENOENT},
        {base + "/loop_a", ELOOP},
        {base + "/file/below", ENOTDIR},
        {base + "/none/below", ENOENT},
        {base + "/", EISDIR},
        {"/", EISDIR},
    };
    for (const Case& c : cases) {
        std::string reason;
        ReplacingFile file;
        EXPECT_FALSE(file.open(c.target, reason)) << c.target;
        EXPECT_EQ(reason, std::strerror(c.code)) << c.target;
    }
    EXPECT_EQ(contents(base + "/file"), "x");
}

TEST(ReplacingFile, FortyLinksAreFollowedAndTheFortyFirstIsRefused) {
    test::ScratchFolder scratch;
    const std::string base = scratch.path();
    put(base + "/end", "x");
    std::string previous = "end";
    // Each link leads to the one before it and hop1 to the file, so hop40 crosses exactly 40 links
    // and hop41 one more.
    for (int i = 1; i <= 41; ++i) {
        const std::string name = "hop" + std::to_string(i);
        link(previous, base + "/" + name);
        previous = name;
    }
    Resolved forty(base + "/hop40");
    ASSERT_TRUE(forty.ok) << forty.reason;
    expect_designates(forty.name, base + "/end");
    Resolved too_many(base + "/hop41");
    EXPECT_FALSE(too_many.ok);
    EXPECT_EQ(too_many.reason, std::strerror(ELOOP));
    // A failed walk leaves no descriptor behind, so the destructor of Resolved has nothing to
    // close.
    EXPECT_EQ(too_many.name.folder, -1);
}

TEST(ReplacingFile, AnotherUsersLinkInAStickyWorldWritableFolderIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "links of other users need the superuser to hand them over";
    test::ScratchFolder scratch;
    const std::string base = scratch.path();
    folder(base + "/mine", 0700);
    // The folder belongs to a third user, so that links of the folder's owner, of the process and
    // of a stranger can be told apart.
    folder(base + "/sticky", 01777, folder_owner);
    folder(base + "/group_sticky", 01770, folder_owner);
    folder(base + "/open", 0777, folder_owner);
    put(base + "/mine/notes", "notes");
    // The same links go into each folder, so the outcomes differ only by the folder's mode. A link
    // is refused when the folder is both sticky and writable by everyone and the link belongs to
    // neither the process nor the folder's owner.
    for (const char* place : {"sticky", "group_sticky", "open"}) {
        const std::string at = base + "/" + place;
        link("../mine/notes", at + "/stranger", stranger);
        link("../mine/notes", at + "/owners", folder_owner);
        link("../mine/notes", at + "/own");
        link("../mine", at + "/folder", stranger);
        link("own", at + "/own_chain");
        // This link may be followed itself but leads to the stranger's, which shows that every
        // link on the way is judged on its own.
        link("stranger", at + "/via", folder_owner);
    }
    // Starting in a private folder does not help: the chain is refused once it reaches the
    // stranger's link.
    link("../sticky/stranger", base + "/mine/chain");
    struct Case {
        std::string target, refused;  // the refused link as reached, or empty: followed
    };
    const std::vector<Case> cases = {
        {base + "/sticky/stranger", base + "/sticky/stranger"},
        {base + "/sticky/owners", ""},
        {base + "/sticky/own", ""},
        {base + "/sticky/own_chain", ""},
        {base + "/sticky/folder/notes", base + "/sticky/folder"},
        {base + "/sticky/via", base + "/sticky/stranger"},
        {base + "/mine/chain", base + "/mine/../sticky/stranger"},
        {base + "/group_sticky/stranger", ""},  // sticky, but not open to everyone
        {base + "/group_sticky/folder/notes", ""},
        {base + "/open/stranger", ""},  // open to everyone, but not sticky
        {base + "/open/folder/notes", ""},
    };
    for (const Case& c : cases) {
        Resolved r(c.target);
        if (c.refused.empty()) {
            ASSERT_TRUE(r.ok) << c.target << ": " << r.reason;
            expect_designates(r.name, base + "/mine/notes");
        } else {
            EXPECT_FALSE(r.ok) << c.target;
            EXPECT_EQ(r.reason, refused_link_reason(c.refused)) << c.target;
            EXPECT_EQ(r.name.folder, -1);
        }
    }
    EXPECT_EQ(refused_link_reason("/tmp/shared/out.gds"),
              "not following link '/tmp/shared/out.gds': another user owns it in a sticky world-writable folder");

    // Through the writer: refused before anything is made, and the file the link names is kept.
    ReplacingFile refused;
    std::string reason;
    EXPECT_FALSE(refused.open(base + "/sticky/stranger", reason));
    EXPECT_EQ(reason, refused_link_reason(base + "/sticky/stranger"));
    EXPECT_FALSE(refused.is_open());
    EXPECT_EQ(contents(base + "/mine/notes"), "notes");
    ReplacingFile followed;
    ASSERT_TRUE(followed.open(base + "/sticky/owners", reason)) << reason;
    // The temporary file is made beside the file finally reached, not beside the link, so the
    // rename stays within one folder. rfind with position 0 tests for a prefix.
    EXPECT_EQ(followed.temporary_path().rfind(base + "/sticky/../mine/notes.tmp.", 0), 0u) << followed.temporary_path();
    ASSERT_TRUE(followed.write("new", 3, reason)) << reason;
    ASSERT_TRUE(followed.commit(reason)) << reason;
    EXPECT_EQ(contents(base + "/mine/notes"), "new");
    struct stat info;
    // lstat looks at the link itself: the commit must have replaced the file behind it and left
    // the link in place.
    ASSERT_EQ(::lstat((base + "/sticky/owners").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
}

TEST(ReplacingFile, TheTemporaryFileLivesAndIsRenamedInTheFolderWalkedTo) {
    test::ScratchFolder scratch;
    const std::string base = scratch.path();
    folder(base + "/first", 0700);
    folder(base + "/second", 0700);
    link("first", base + "/current");
    ReplacingFile file;
    std::string reason;
    ASSERT_TRUE(file.open(base + "/current/out", reason)) << reason;
    ASSERT_TRUE(file.write("bytes", 5, reason)) << reason;
    // The link is turned to another folder before the commit: the file still lands where the walk
    // went, beside its temporary file, not wherever the name leads by now.
    ASSERT_EQ(::unlink((base + "/current").c_str()), 0);
    link("second", base + "/current");
    ASSERT_TRUE(file.commit(reason)) << reason;
    EXPECT_EQ(contents(base + "/first/out"), "bytes");
    struct stat info;
    // Nothing may have been created where the link leads now.
    EXPECT_NE(::stat((base + "/second/out").c_str(), &info), 0);
}

namespace {

// Gives a text of exactly the requested number of bytes: whole pieces as long as they fit, then
// 'x' for the remainder. Three-byte pieces fill 255 with 85 copies and need no filler. The piece
// must not be empty, or the loop would never end.
std::string repeated(const std::string& piece, std::size_t bytes) {
    std::string text;
    while (text.size() + piece.size() <= bytes) text += piece;
    return text + std::string(bytes - text.size(), 'x');
}

}  // namespace

// Names up to the system's limit of 255 bytes, of one-, two- and three-byte characters, whose
// temporary name would not fit with the whole name before its suffix.
TEST(ReplacingFile, EveryNameTheSystemAllowsCanBeReplaced) {
    test::ScratchFolder scratch;
    // The leading "x" in the last name shifts its three-byte characters by one, so a cut at the
    // same byte meets them at another place.
    const std::vector<std::string> names = {
        repeated("a", 200), repeated("b", 227), repeated("c", 255),
        repeated("\xc3\xa9", 254) + "e",  // é: the cut falls inside a character or beside one
        repeated("\xe6\xbc\xa2", 255), "x" + repeated("\xe6\xbc\xa2", 252) + "yz",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name.size());
        const std::string target = scratch.file(name);
        put(target, "previous");
        ReplacingFile file;
        std::string reason;
        ASSERT_TRUE(file.open(target, reason)) << reason;
        const std::string temporary = file.temporary_path().substr(scratch.path().size() + 1);
        EXPECT_LE(temporary.size(), 255u);
        // The name's beginning up to a character boundary, then the suffix of every temporary file.
        const std::size_t suffix = temporary.find(".tmp." + std::to_string(::getpid()) + ".");
        ASSERT_NE(suffix, std::string::npos) << temporary;
        EXPECT_EQ(name.compare(0, suffix, temporary, 0, suffix), 0) << temporary;
        // Bytes of the form 10xxxxxx continue a UTF-8 character, as 0xA9 does in é. If the first
        // byte left out is one of these, the cut has split a character.
        EXPECT_TRUE(suffix == name.size() || (static_cast<unsigned char>(name[suffix]) & 0xC0) != 0x80) << temporary;
        // Shortening may not take more than needed: short names stay whole and longer ones keep at
        // least 200 bytes.
        EXPECT_GE(suffix, name.size() < 200 ? name.size() : 200u) << temporary;
        ASSERT_TRUE(file.write("new", 3, reason)) << reason;
        ASSERT_TRUE(file.commit(reason)) << reason;
        EXPECT_EQ(contents(target), "new");
        EXPECT_EQ(scratch.names(), std::vector<std::string>{name});
        ::unlink(target.c_str());
    }
}

namespace {

bool stop_now(void*) { return true; }
bool carry_on(void*) { return false; }

}  // namespace

// Work told to stop never replaces the file, however late the question was answered; work that
// was never told does.
TEST(ReplacingFile, AnInterruptedWriteKeepsThePreviousFile) {
    test::ScratchFolder scratch;
    const std::string target = scratch.file("out");
    for (const bool interrupted : {true, false}) {
        put(target, "previous");
        ReplacingFile file;
        std::string reason;
        ASSERT_TRUE(file.open(target, reason)) << reason;
        ASSERT_TRUE(file.write("new", 3, reason)) << reason;
        // Installed only after open and write have succeeded, so commit is the step that meets the
        // request to stop. The scope ends with each pass and does not reach the next one.
        InterruptCheckScope scope(interrupted ? &stop_now : &carry_on, nullptr);
        EXPECT_EQ(file.commit(reason), !interrupted);
        EXPECT_EQ(contents(target), interrupted ? "previous" : "new");
        if (interrupted) EXPECT_EQ(reason, interrupted_message);
        // The ReplacingFile is still alive here, so an interrupted commit must itself have removed
        // the temporary file rather than left it to the destructor.
        EXPECT_EQ(scratch.names(), std::vector<std::string>{"out"});
    }
}
