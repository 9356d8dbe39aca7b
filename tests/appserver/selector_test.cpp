#include "selector.h"
#include "store.h"

#include "export/error.h"

#include <gtest/gtest.h>

using namespace dotz::appserver;

namespace {

TEST(Selector, AcceptsAllAndQuotedLists)
{
    struct Case
    {
        std::string text;
        bool all;
        std::vector<std::string> codes;
    };
    const Case cases[] = {
        {"T", true, {}},
        {"'0001'", false, {"0001"}},
        {"'0001','0002'", false, {"0001", "0002"}},
        {"'T'", false, {"T"}}, // a branch called T, not "all"
        {"'O''K'", false, {"O'K"}},
        {"''''", false, {"'"}},
        {"'0002','0001','0002'", false, {"0002", "0001"}},
        {"'Sé1'", false, {"Sé1"}}, // four characters, five bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const BranchSelector s = parseSelector(c.text);
        EXPECT_EQ(s.all, c.all);
        EXPECT_EQ(s.codes, c.codes);
    }
}

TEST(Selector, RefusesEverythingElseSayingWhere)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", "it is empty"},
        {"t", "expected ' at character 1"},
        {"0001", "expected ' at character 1"},
        {"'0001", "never closed"},
        {"'0001','0002", "the quote opened at character 8 is never closed"},
        {"'0001',", "a code must follow"},
        {"'0001' ,'0002'", "expected , or the end"},
        {"'0001', '0002'", "expected ' at character 8"},
        {"''", "empty branch code"},
        {"'00001'", "longer than 4 characters"},
        {"'0001'); DELETE FROM VENDA; --", "expected , or the end"},
        {"0001' OR '1'='1", "expected ' at character 1"},
        {"('0001')", "expected ' at character 1"},
        {"'0001''", "never closed"},
        {"'0001'''", "longer than 4 characters"},
        {"T,'0001'", "expected ' at character 1"},
    };
    for (const auto& [text, why] : cases) {
        SCOPED_TRACE(text);
        try {
            parseSelector(text);
            ADD_FAILURE() << "accepted";
        } catch (const dotz::Error& e) {
            const std::string m = e.what();
            EXPECT_NE(m.find("branch selector " + quoteForMessage(text)), std::string::npos) << m;
            EXPECT_NE(m.find(why), std::string::npos) << m;
        }
    }
}

TEST(Selector, QuotesLongAndControlTextVisibly)
{
    EXPECT_EQ(quoteForMessage("a\nb"), "\"a\\x0Ab\"");
    const std::string quoted = quoteForMessage(std::string(500, 'x'));
    EXPECT_NE(quoted.find("500 bytes in all"), std::string::npos);
    EXPECT_LT(quoted.size(), 200u);
}

TEST(Selector, IsoDays)
{
    for (const char* good : {"2024-03-15", "2024-02-29", "2000-02-29", "1999-12-31"})
        EXPECT_TRUE(isIsoDay(good)) << good;
    for (const char* bad : {"2023-02-29", "1900-02-29", "2024-13-01", "2024-04-31", "2024-3-15",
                            "15/03/2024", "2024-03-15T00:00", "", "2024-03-1x", "0000-01-01"})
        EXPECT_FALSE(isIsoDay(bad)) << bad;
}

TEST(Store, RedactsPasswords)
{
    EXPECT_EQ(redactUri("postgresql://dotz:s3cret@db.loja:5432/bo"),
              "postgresql://dotz:***@db.loja:5432/bo");
    EXPECT_EQ(redactUri("postgresql://db/bo?user=x&password=s3cret&sslmode=off"),
              "postgresql://db/bo?user=x&password=***&sslmode=off");
    EXPECT_EQ(redactUri("postgresql://dotz@127.0.0.1:5/bo"), "postgresql://dotz@127.0.0.1:5/bo");
    EXPECT_TRUE(isPostgresUri("postgres://x"));
    EXPECT_FALSE(isPostgresUri("/srv/postgresql://x.db"));
}

} // namespace
