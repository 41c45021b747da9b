/*
 * Tests how log text is made ready and written: which character set the process settles on, how
 * page text is masked and shortened, how bursts are thinned out, and which fields a finished
 * record carries. The pieces are first tried alone and then joined, with page_record taking a
 * limiter, a callback that supplies the token, and the time as an argument, so no test has to wait
 * for a clock. Tests that read records create a LogCapture before the first call that logs. The
 * locale test changes process-wide state and puts back the two categories it compares.
 */
#include "base/log.hpp"

#include "log_capture.hpp"
#include "scoped_env.hpp"
#include "screen/token_store.hpp"

#include <gtest/gtest.h>
#include <langinfo.h>

#include <clocale>

namespace vantel::log {
namespace {

using test::LogCapture;

// The locale the environment names, with C.UTF-8 for the character type only where that
// locale's character set is not UTF-8; the other categories stay as the environment says.
TEST(Locale, TextIsUtf8WhateverTheEnvironmentSaysAndTheRestStays) {
    const struct {
        const char* what;
        const char* lc_all;
        const char* lang;
        const char* lc_time;
        const char* given_up; // "" when the locale's own character set is kept
        const char* time;     // LC_TIME afterwards
    } cases[] = {
        {"no LANG at all (su -)", nullptr, nullptr, nullptr, "ANSI_X3.4-1968", "C"},
        {"LANG=C", nullptr, "C", nullptr, "ANSI_X3.4-1968", "C"},
        {"LC_ALL=POSIX over a UTF-8 LANG", "POSIX", "C.UTF-8", nullptr, "ANSI_X3.4-1968", "C"},
        {"a locale that is not installed leaves C", nullptr, "xx_YY.ISO-8859-1", nullptr,
         "ANSI_X3.4-1968", "C"},
        {"LANG=C with a UTF-8 LC_TIME: the time keeps it", nullptr, "C", "C.UTF-8",
         "ANSI_X3.4-1968", "C.UTF-8"},
        {"a UTF-8 locale is kept as it is", nullptr, "C.UTF-8", nullptr, "", "C.UTF-8"},
    };
    // Copied into strings because a later setlocale call may overwrite the text its returned
    // pointer refers to.
    const std::string before_ctype = std::setlocale(LC_CTYPE, nullptr);
    const std::string before_time = std::setlocale(LC_TIME, nullptr);
    for (const auto& c : cases) {
        test::ScopedEnv env;
        env.set("LC_ALL", c.lc_all ? std::optional<std::string>(c.lc_all) : std::nullopt);
        env.set("LANG", c.lang ? std::optional<std::string>(c.lang) : std::nullopt);
        env.set("LC_TIME", c.lc_time ? std::optional<std::string>(c.lc_time) : std::nullopt);
        // LC_ALL beats the variable of a single category, which beats LANG. An LC_CTYPE inherited
        // from whoever runs the tests would therefore decide the cases that only set LANG.
        for (const char* other : {"LC_CTYPE", "LC_MESSAGES", "LC_NUMERIC", "LANGUAGE"})
            env.unset(other);
        EXPECT_EQ(take_locale(), c.given_up) << c.what;
        const std::string ctype = std::setlocale(LC_CTYPE, nullptr);
        // The same locale can be reported under either spelling of its character set, so both are
        // accepted here and for LC_TIME below.
        EXPECT_TRUE(ctype == "C.UTF-8" || ctype == "C.utf8") << c.what << ": " << ctype;
        EXPECT_STREQ(nl_langinfo(CODESET), "UTF-8") << c.what;
        const std::string time = std::setlocale(LC_TIME, nullptr);
        EXPECT_TRUE(time == c.time || (std::string(c.time) == "C.UTF-8" && time == "C.utf8"))
            << c.what << ": " << time;
        // g_get_charset returns true only when the character set is UTF-8; the name it fills in
        // serves the failure message.
        const char* charset = nullptr;
        EXPECT_TRUE(g_get_charset(&charset)) << c.what << ": GLib writes " << charset;
    }
    std::setlocale(LC_CTYPE, before_ctype.c_str());
    std::setlocale(LC_TIME, before_time.c_str());
}

TEST(PageText, OneShortLineWithSecretsMasked) {
    const std::string token = "tok-9f8e7d6c5b4a";
    // The X in XABCD-1234 keeps that code from matching, just as a seventh digit keeps 1234567
    // from being a PIN. Some literals are split after a hex escape because the escape takes in
    // every hex digit that follows: \x01e would be read as one character.
    const struct {
        const char* what;
        std::string in;
        std::string out;
    } cases[] = {
        {"plain text passes", "conectada tras 4000 ms", "conectada tras 4000 ms"},
        {"the token, anywhere", "x" + token + "y " + token, "x[token]y [token]"},
        {"six digits are a PIN", "pin 482913, ventana 1234567", "pin [pin], ventana 1234567"},
        {"five and seven digits are not", "12345 1234567", "12345 1234567"},
        {"pairing codes, any case, hyphen or not", "ABCD-1234 abcd1234 XABCD-1234",
         "[código] [código] XABCD-1234"},
        {"line breaks and controls become spaces",
         "a\nb\rc\td\x01"
         "e\u2028f",
         "a b c d e f"},
        {"invalid UTF-8 is replaced",
         "a\xff"
         "b",
         "a\uFFFD"
         "b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(page_text(c.in, token), c.out) << c.what;

    // A short stored token would mask ordinary words: only tokens of 6 bytes or more are masked.
    EXPECT_EQ(page_text("abc abc", "abc"), "abc abc");
}

TEST(PageText, CutsAtACharacterBoundaryWithoutLeavingATokenPrefix) {
    // Five ñ of 2 bytes each make the text 6 bytes too long. The closing "…" needs 3 bytes within
    // the limit, which leaves one byte after the a's: half an ñ, so a cut by bytes alone would
    // give invalid UTF-8.
    const std::string long_text = std::string(kPageTextMax - 4, 'a') + "ñññññ";
    const std::string cut = page_text(long_text, "");
    EXPECT_LE(cut.size(), kPageTextMax);
    EXPECT_TRUE(g_utf8_validate(cut.c_str(), static_cast<gssize>(cut.size()), nullptr));
    EXPECT_TRUE(cut.ends_with("…")) << cut;

    // A token that straddles the cut is masked whole, not cut into a readable prefix.
    const std::string token = "SECRETTOKEN123";
    // The token starts 5 bytes before the limit and its 14 bytes end 9 past it. Masking has to
    // come before the cut, since a shortened token no longer matches.
    const std::string straddling = std::string(kPageTextMax - 5, 'b') + token;
    const std::string masked = page_text(straddling, token);
    EXPECT_EQ(masked.find("SECRET"), std::string::npos) << masked;

    // So are a PIN and a pairing code: no readable part of them is left before the cut.
    for (const std::string secret : {"483920", "ABCD-1234"}) {
        // Moves the start of the secret from 7 bytes before the limit to the limit itself. The
        // space matters: a letter directly before a pairing code stops it from being recognised.
        for (std::size_t before = kPageTextMax - 8; before < kPageTextMax; ++before) {
            const std::string out = page_text(std::string(before, 'c') + " " + secret, "");
            EXPECT_EQ(out.find(secret.substr(0, 3)), std::string::npos) << out;
        }
    }
}

TEST(RateLimit, BurstThenOnePerIntervalAndCountsTheDropped) {
    const gint64 s = G_USEC_PER_SEC;
    // A burst of three, then one more for every 2 seconds, in microseconds.
    RateLimit limit(3, 2 * s);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(limit.take(100 * s)) << i;
    EXPECT_FALSE(limit.take(100 * s));
    // Only half an interval has passed, so nothing has been earned yet.
    EXPECT_FALSE(limit.take(101 * s));
    EXPECT_EQ(limit.dropped(), 2);
    // Reading the count also resets it, so the same drops are not reported twice.
    EXPECT_EQ(limit.dropped(), 0);
    EXPECT_TRUE(limit.take(102 * s)); // one interval later: one more
    EXPECT_FALSE(limit.take(103 * s));
    // A long quiet time refills the burst, never more.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(limit.take(1000 * s)) << i;
    // The 898 quiet seconds since the last accepted call would earn 449 more, but the limit stays
    // at three.
    EXPECT_FALSE(limit.take(1000 * s));
}

TEST(PageRecord, LogsUnderTheWindowLabelAndNotesWhatWasDropped) {
    LogCapture log;
    RateLimit limit(2, 10 * G_USEC_PER_SEC);
    auto no_token = [] { return std::string(); };
    // An unknown level is refused without a record and without using up the burst of two: both
    // valid calls after it are still logged.
    auto unknown = page_record(limit, "main", "ruido", "x", no_token, 0);
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().text, "nivel must be \"nota\" or \"depuracion\"");
    EXPECT_TRUE(page_record(limit, "main", "nota", "enlazada", no_token, 0).ok());
    EXPECT_TRUE(page_record(limit, "main", "depuracion", "detalle", no_token, 0).ok());
    // Dropped records still return ok, so the caller is not told about them.
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(page_record(limit, "main", "nota", "de más", no_token, 0).ok());
    // Exactly one interval later a single record is allowed. The note about the five dropped ones
    // is written just before it and does not use up that allowance.
    EXPECT_TRUE(
        page_record(limit, "main", "nota", "más tarde", no_token, 10 * G_USEC_PER_SEC).ok());

    const auto records = log.records();
    // Stops the test here on a wrong count, because the lines below index the records.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0]["MESSAGE"], "page main: enlazada");
    EXPECT_EQ(records[0].level, G_LOG_LEVEL_MESSAGE);
    EXPECT_EQ(records[0]["VANTEL_WINDOW"], "main");
    EXPECT_EQ(records[0]["VANTEL_EVENT"], "page");
    EXPECT_EQ(records[1].level, G_LOG_LEVEL_DEBUG);
    EXPECT_EQ(records[2]["VANTEL_EVENT"], "page-dropped");
    EXPECT_EQ(records[2]["MESSAGE"], "page main: 5 records dropped (too many at once)");
    EXPECT_EQ(records[3]["MESSAGE"], "page main: más tarde");
}

TEST(Record, CarriesTheFieldsSupportFiltersOn) {
    LogCapture log;
    record(Level::Note, "http", "GET /x answered 502 after 3 ms", {{"VANTEL_HTTP_ROUTE", "/x"}});
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    const auto& r = records[0];
    EXPECT_EQ(r.level, G_LOG_LEVEL_MESSAGE);
    // GLib writes its message level as syslog priority 5, notice.
    EXPECT_EQ(r["PRIORITY"], "5");
    EXPECT_EQ(r["GLIB_DOMAIN"], "vantel-pantalla");
    EXPECT_EQ(r["SYSLOG_IDENTIFIER"], "vantel-fichaje-pc");
    EXPECT_EQ(r["MESSAGE"], "GET /x answered 502 after 3 ms");
    EXPECT_EQ(r["VANTEL_EVENT"], "http");
    EXPECT_EQ(r["VANTEL_HTTP_ROUTE"], "/x");
    // googletest runs the body as a method named TestBody in a class named after the test. Finding
    // the test's name shows that the field holds the caller's qualified function name.
    EXPECT_NE(r["CODE_FUNC"].find("CarriesTheFieldsSupportFiltersOn"), std::string::npos)
        << r["CODE_FUNC"];
}

// The token goes through the token store and a page record, a PIN and a pairing code through
// page records: none of them reaches the log.
TEST(Redaction, NoTokenPinOrPairingCodeReachesTheLog) {
    test::TempDir home;
    test::ScopedEnv env;
    env.set("XDG_DATA_HOME", home.path().string());
    const std::string token = "vt_live_8c1f0e5a9b2d4763";
    const std::string pin = "508317";
    const std::string code = "QWER-5678";

    LogCapture log;
    // The padding must be gone when the token is read back: the page texts contain the bare token,
    // and a padded one would not match them.
    ASSERT_TRUE(guardar_token("  " + token + "\n").ok());
    // Large enough for the four records below; a dropped one would pass the search for secrets
    // without testing anything.
    RateLimit limit(20, G_USEC_PER_SEC);
    auto stored = [] { return leer_token().value_or(""); };
    for (const std::string& text :
         {"enlazada con " + token, "solicitud sol-1 mostrada, pin " + pin,
          "código " + code + " rechazado", "Bearer " + token + " pin:" + pin + " " + code})
        ASSERT_TRUE(page_record(limit, "main", "nota", text, stored, 0).ok());
    // Deleted only after the page records, which need the stored token for masking.
    ASSERT_TRUE(guardar_token(std::nullopt).ok());

    const std::string all = log.everything();
    // These three lines prove that the capture received the records, since an empty log would also
    // contain no secrets.
    EXPECT_NE(all.find("token stored"), std::string::npos) << all;
    EXPECT_NE(all.find("token deleted"), std::string::npos) << all;
    EXPECT_NE(all.find("solicitud sol-1 mostrada"), std::string::npos) << all;
    // The last four digits are also searched for on their own, to catch a mask that covers only
    // the first half of the pairing code.
    for (const std::string& secret : {token, pin, code, std::string("5678")})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in:\n" << all;
}

} // namespace
} // namespace vantel::log
