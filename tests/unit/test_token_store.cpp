#include "log_capture.hpp"
#include "scoped_env.hpp"
#include "screen/token_store.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace fs = std::filesystem;
using vantel::guardar_token;
using vantel::leer_token;
using vantel::trim_white_space;

namespace {

// The refusal text the page would see; empty for a success.
std::string refusal_of(const vantel::Result<void>& r) {
    return r.ok() ? std::string() : r.error().text;
}

class TokenStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.set("XDG_DATA_HOME", tmp_.path().string());
        env_.set("HOME", tmp_.path().string());
    }
    fs::path dir() const { return tmp_.path() / "es.vantel.fichaje.pantalla"; }
    fs::path file() const { return dir() / "pantalla.token"; }
    void write_file(const std::string& bytes) {
        fs::create_directories(dir());
        std::ofstream(file(), std::ios::binary) << bytes;
    }
    std::string read_file() const {
        std::ifstream in(file(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    unsigned mode() const {
        struct stat st {};
        if (stat(file().c_str(), &st) != 0) return 0;
        return st.st_mode & 07777;
    }
    std::vector<std::string> dir_entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir()))
            names.push_back(e.path().filename());
        return names;
    }

    vantel::test::TempDir tmp_;
    vantel::test::ScopedEnv env_;
};

// Lowers the largest file this process may write, so that a write runs out of room midway
// the way it does on a full disk.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old_);
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit lim = old_;
        lim.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, old_handler_);
    }

  private:
    rlimit old_{};
    sighandler_t old_handler_;
};

} // namespace

TEST(TrimWhiteSpace, RemovesOnlyUnicodeWhiteSpaceAtTheEnds) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"abc", "abc"},
        {"abc\n", "abc"},
        {"\t\n\v\f\r abc \r\n", "abc"},
        {"\u0085\u00A0abc\u00A0\u0085", "abc"},
        {"\u1680\u2000\u2001\u2002\u2003\u2004\u2005abc\u2006\u2007\u2008\u2009\u200A", "abc"},
        {"\u2028\u2029\u202F\u205F\u3000abc\u3000", "abc"},
        {"  a b\u00A0c\u3000d  ", "a b\u00A0c\u3000d"}, // inner white space is part of the token
        {"\u200Babc\uFEFF", "\u200Babc\uFEFF"},         // zero-width space and BOM are not white
        {"\u00E9t\u00E9 ", "\u00E9t\u00E9"},
        {" \t\n\u3000 ", ""},
        {"", ""},
        {"\xC3\xA9\xFF ", "\xC3\xA9\xFF "}, // not UTF-8: returned as it came
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.in));
        EXPECT_EQ(trim_white_space(c.in), c.want);
    }
}

TEST_F(TokenStoreTest, ReadsTheTrimmedToken) {
    write_file("\u00A0 tok en-123\r\n");
    EXPECT_EQ(leer_token(), "tok en-123");
    EXPECT_EQ(read_file(), "\u00A0 tok en-123\r\n");
}

TEST(TokenShape, NoControlCharactersUpToTheLimit) {
    struct Case {
        std::string token;
        bool ok;
    };
    std::string visible;
    for (char c = 0x21; c <= 0x7E; ++c)
        visible += c;
    const Case cases[] = {
        {visible, true},
        {std::string(vantel::kTokenMax, 'a'), true},
        {std::string(vantel::kTokenMax + 1, 'a'), false},
        {"", false},
        {"tok en", true},
        {"tok\tx", true},
        {"t\u00F6k", true},
        {"tok\u00A0x", true},
        {"tok\r\nX-Otra: 1", false},
        {"tok\n", false},
        {std::string("tok\0x", 5), false},
        {"tok\x01", false},
        {"tok\x7F", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.token.substr(0, 40)));
        EXPECT_EQ(vantel::is_token_shape(c.token), c.ok);
    }
}

// A stored text that could not go into a header as it is reads as no token, so the screen
// shows its pairing form instead of failing every call. The file stays; the log says why
// without the text.
TEST_F(TokenStoreTest, StoredTextThatIsNotATokenReadsAsNothing) {
    const std::string cases[] = {
        "SECRETO\r\nX-Otra: 1",
        "SECRETO\ntok",
        "SECRETO\x01",
        "SECRETO" + std::string(vantel::kTokenMax, 't'),
        "SECRETO" + std::string(1 << 20, 't'), // a megabyte: not read whole
    };
    for (const auto& content : cases) {
        SCOPED_TRACE(::testing::PrintToString(content.substr(0, 40)));
        write_file(content);
        vantel::test::LogCapture log;
        EXPECT_EQ(leer_token(), std::nullopt);
        EXPECT_EQ(read_file(), content);
        const auto records = log.of("token");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_NE(records[0]["MESSAGE"].find("not a token"), std::string::npos);
        EXPECT_EQ(log.everything().find("SECRETO"), std::string::npos);
        // still masked wherever the page's records might quote it, unless too large to read
        EXPECT_EQ(vantel::stored_token_text().substr(0, 7),
                  content.size() < (1 << 20) ? "SECRETO" : "");
    }
    write_file("  SECRETO-ok\n");
    vantel::test::LogCapture log;
    EXPECT_EQ(leer_token(), std::string("SECRETO-ok"));
    EXPECT_TRUE(log.of("token").empty());
}

TEST_F(TokenStoreTest, ReadGivesNothingForEveryFailure) {
    // Absent file, with the directory missing too: the directory is created.
    EXPECT_EQ(leer_token(), std::nullopt);
    EXPECT_TRUE(fs::is_directory(dir()));

    write_file("\xFF\xFEtoken");
    EXPECT_EQ(leer_token(), std::nullopt);

    fs::remove(file());
    fs::create_directory(file()); // exists but cannot be read as a file
    EXPECT_EQ(leer_token(), std::nullopt);
    fs::remove(file());

    env_.unset("XDG_DATA_HOME");
    env_.unset("HOME");
    EXPECT_EQ(leer_token(), std::nullopt);
}

TEST_F(TokenStoreTest, BlankFileReadsAsNothingAndStays) {
    write_file("  \n\t\u3000\n");
    const auto before = fs::last_write_time(file());
    EXPECT_EQ(leer_token(), std::nullopt);
    ASSERT_TRUE(fs::exists(file()));
    EXPECT_EQ(read_file(), "  \n\t\u3000\n");
    EXPECT_EQ(fs::last_write_time(file()), before);
}

TEST_F(TokenStoreTest, StoresTheTrimmedTokenReadableOnlyByTheOwner) {
    const mode_t old_mask = umask(0);
    EXPECT_TRUE(guardar_token(std::string(" \tab c\u00A0d \n")).ok());
    umask(old_mask);
    EXPECT_EQ(read_file(), "ab c\u00A0d");
    EXPECT_EQ(mode(), 0600u);
    EXPECT_EQ(leer_token(), "ab c\u00A0d"); // inner white space is part of the token
}

TEST_F(TokenStoreTest, ReplacingKeepsOwnerOnlyModeAndLeavesNoTemporaryFile) {
    write_file("old");
    fs::permissions(file(), fs::perms(0644));
    EXPECT_TRUE(guardar_token(std::string("new-token")).ok());
    EXPECT_EQ(read_file(), "new-token");
    EXPECT_EQ(mode(), 0600u);
    EXPECT_EQ(dir_entries(), std::vector<std::string>{"pantalla.token"});
}

TEST_F(TokenStoreTest, FailedWriteKeepsTheOldToken) {
    write_file("old-token");
    std::string refusal;
    {
        FileSizeLimit limit(4); // the new token does not fit
        refusal = refusal_of(guardar_token(std::string("a-much-longer-new-token")));
    }
    EXPECT_EQ(refusal, g_strerror(EFBIG));
    EXPECT_EQ(read_file(), "old-token");
    EXPECT_EQ(dir_entries(), std::vector<std::string>{"pantalla.token"});
}

TEST_F(TokenStoreTest, UnwritableDirectoryIsRefusedWithTheSystemText) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
    write_file("old-token");
    fs::permissions(dir(), fs::perms(0500));
    // Said apart, with the folder: the page says the folder cannot be written.
    EXPECT_EQ(refusal_of(guardar_token(std::string("new"))),
              std::string(vantel::kUnwritableMark) + " " + dir().string());
    fs::permissions(dir(), fs::perms(0700));
    EXPECT_EQ(read_file(), "old-token");
}

// Anything but a regular file in the token's place is no token: read without following a link
// (another file's content would go out as the bearer token) and without blocking on a pipe;
// logged once per kind, with the kind and never the content.
TEST_F(TokenStoreTest, AFileThatIsNotARegularOneIsNoTokenAndSaysWhatItIs) {
    fs::create_directories(dir());
    const fs::path elsewhere = tmp_.path() / "other-secret";
    std::ofstream(elsewhere) << "SECRETO-ajeno";
    struct Case {
        const char* kind;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"a symbolic link", [&] { fs::create_symlink(elsewhere, file()); }},
        {"a named pipe", [&] { ASSERT_EQ(mkfifo(file().c_str(), 0600), 0); }},
        {"a folder", [&] { fs::create_directory(file()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        fs::remove_all(file());
        c.make();
        vantel::test::LogCapture log;
        EXPECT_EQ(leer_token(), std::nullopt); // a pipe with no writer: returns at once
        EXPECT_EQ(leer_token(), std::nullopt);
        const auto records = log.of("token");
        ASSERT_EQ(records.size(), 1u) << "once, not at each read";
        EXPECT_NE(records[0]["MESSAGE"].find(std::string("the token file is ") + c.kind),
                  std::string::npos)
            << records[0]["MESSAGE"];
        EXPECT_EQ(log.everything().find("SECRETO"), std::string::npos);
        EXPECT_EQ(vantel::stored_token_text(), "");
    }
    // A folder in the token's place cannot take a token either: said as such, not as a code
    // to ask again.
    EXPECT_EQ(refusal_of(guardar_token(std::string("new"))),
              std::string(vantel::kUnwritableMark) + " " + file().string());
    fs::remove_all(file());
}

// Sets or clears the immutable flag (root only): no one can delete or replace the file.
bool set_immutable(const fs::path& path, bool on) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return ok;
}

TEST_F(TokenStoreTest, ATokenWhoseDeletionFailsIsNotUsedAgain) {
    // After a 401 the page deletes the token; when the file cannot go, the revoked token must
    // not be sent again at each start of the page in this run.
    write_file("tok-revocado");
    const bool immutable = set_immutable(file(), true);
    if (!immutable) {
        if (geteuid() == 0) GTEST_SKIP() << "no immutable flag on this file system";
        fs::permissions(dir(), fs::perms(0500));
    }
    {
        vantel::test::LogCapture log;
        EXPECT_TRUE(guardar_token(std::nullopt).ok());
        const auto records = log.of("token");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_NE(records[0]["MESSAGE"].find("token not deleted: "), std::string::npos);
        EXPECT_EQ(records[0].level & G_LOG_LEVEL_WARNING, G_LOG_LEVEL_WARNING);
    }
    EXPECT_TRUE(fs::exists(file()));
    EXPECT_EQ(leer_token(), std::nullopt);
    if (immutable)
        set_immutable(file(), false);
    else
        fs::permissions(dir(), fs::perms(0700));
    // A new token stored is used.
    EXPECT_TRUE(guardar_token(std::string("tok-nuevo")).ok());
    EXPECT_EQ(leer_token(), "tok-nuevo");
}

TEST_F(TokenStoreTest, BlankOrAbsentTokenDeletesTheFile) {
    const std::optional<std::string> blanks[] = {std::nullopt, std::string(""),
                                                 std::string(" \n\u3000")};
    for (const auto& b : blanks) {
        SCOPED_TRACE(b ? ::testing::PrintToString(*b) : "null");
        write_file("tok");
        EXPECT_TRUE(guardar_token(b).ok());
        EXPECT_FALSE(fs::exists(file()));
        EXPECT_TRUE(guardar_token(b).ok()); // nothing to delete is fine too
        EXPECT_EQ(leer_token(), std::nullopt);
    }
}

TEST_F(TokenStoreTest, UnlocatableDirectoryIsRefused) {
    env_.unset("XDG_DATA_HOME");
    env_.unset("HOME");
    EXPECT_EQ(refusal_of(guardar_token(std::string("tok"))), std::string("unknown path"));
    EXPECT_EQ(refusal_of(guardar_token(std::nullopt)), std::string("unknown path"));

    std::ofstream(tmp_.path() / "plain") << "x";
    env_.set("XDG_DATA_HOME", (tmp_.path() / "plain").string());
    EXPECT_EQ(refusal_of(guardar_token(std::string("tok"))), std::string(g_strerror(ENOTDIR)));
}

TEST_F(TokenStoreTest, StartRemovesWhatInterruptedStoresLeftAndNothingElse) {
    write_file("tok");
    const std::vector<std::string> leftovers = {"pantalla.token.a1B2c3", "pantalla.token.XXXXXX"};
    const std::vector<std::string> kept = {
        "pantalla.token",         "autoarranque.ok",       "pantalla.token.a1B2c",
        "pantalla.token.a1B2c3d", "pantalla.token.a1-2c3", "otra.token.a1B2c3",
        "pantalla.tokenXa1B2c3",
    };
    for (const auto& name : leftovers)
        std::ofstream(dir() / name) << "half a tok";
    for (const auto& name : kept)
        if (!fs::exists(dir() / name)) std::ofstream(dir() / name) << "x";
    fs::create_directory(dir() / "pantalla.token.dir123"); // not a file: left alone
    fs::create_symlink(tmp_.path() / "elsewhere", dir() / "pantalla.token.link12");

    EXPECT_EQ(vantel::remove_interrupted_token_stores(), 2);
    for (const auto& name : leftovers)
        EXPECT_FALSE(fs::exists(dir() / name)) << name;
    for (const auto& name : kept)
        EXPECT_TRUE(fs::exists(dir() / name)) << name;
    EXPECT_TRUE(fs::is_directory(dir() / "pantalla.token.dir123"));
    EXPECT_TRUE(fs::is_symlink(dir() / "pantalla.token.link12"));
    EXPECT_EQ(leer_token(), std::string("tok"));
}

TEST_F(TokenStoreTest, StartCleanupWithoutAFolderCreatesNothing) {
    EXPECT_EQ(vantel::remove_interrupted_token_stores(), 0);
    EXPECT_FALSE(fs::exists(dir()));
}
