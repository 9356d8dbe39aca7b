#include "appserver/principal/selector.h"
#include "appserver/stores/connection_string.h"
#include "appserver/stores/store_engines.h"
#include "server_fixture.h"

#include "base/error.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>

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
        {"'¿'", false, {"¿"}},     // C2 BF: the highest second byte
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
        {"", "está vazio"},
        {"t", "esperada ' na posição 1"},
        {"0001", "esperada ' na posição 1"},
        {"'0001", "a aspa aberta na posição 1 não foi fechada"},
        {"'0001','0002", "a aspa aberta na posição 8 não foi fechada"},
        {"'0001',", "falta um código"},
        {"'0001' ,'0002'", "esperada , ou o fim após o código fechado na posição 6"},
        {"'0001', '0002'", "esperada ' na posição 8"},
        {"'Sé1', '0002'", "esperada ' na posição 7"}, // characters, not bytes
        {"''", "código de filial vazio"},
        {"'00001'", "o código de filial \"00001\" na posição 1 tem mais de 4 caracteres"},
        {"'0001'); DELETE FROM VENDA; --", "esperada , ou o fim"},
        {"0001' OR '1'='1", "esperada ' na posição 1"},
        {"'0001''", "a aspa aberta na posição 1 não foi fechada"},
        {"'0001'''", "o código de filial \"0001'\" na posição 1 tem mais de 4 caracteres"},
        {"T,'0001'", "esperada ' na posição 1"},
        // A bound text ends at NUL for libpq: '00\0' would select branch 00.
        {std::string("'00\0001'", 7), "caractere de controle \\x00 na posição 4"},
        {"'0001','00\t2'", "caractere de controle \\x09 na posição 11"},
        {"'0\x7F'", "caractere de controle \\x7F"},
        {"'0\xC2\x85'", "caractere de controle \\xC2\\x85"},
        {"'0\xE9'", "byte que não é UTF-8 válido na posição 3"},
        {"'\xC0\xAF'", "byte que não é UTF-8 válido na posição 2"}, // overlong
        {"'0\x80'", "byte que não é UTF-8 válido na posição 3"},    // a lone continuation
        {"'0\xC3'", "byte que não é UTF-8 válido na posição 3"},    // cut short by the quote
        {"\x01'0001'", "caractere de controle \\x01 na posição 1"},
    };
    for (const auto& [text, why] : cases) {
        SCOPED_TRACE(text);
        try {
            parseSelector(text);
            ADD_FAILURE() << "accepted";
        } catch (const dotz::Error& e) {
            const std::string m = e.what();
            EXPECT_NE(m.find("Operação bloqueada. Seletor de filiais " + quoteForMessage(text) +
                             " inválido: " + why),
                      std::string::npos)
                << m;
        }
    }
}

TEST(Selector, ManyCodesAreCheckedInOnePass)
{
    std::string text = "'0001'";
    for (int i = 0; i < 200000; ++i)
        text += ",'0001'";
    EXPECT_EQ(parseSelector(text).codes, std::vector<std::string>{"0001"});

    text = "'0'";
    char code[8];
    for (int i = 1; i <= 10000; ++i) {
        std::snprintf(code, sizeof code, "%x", i);
        text += ",'" + std::string(code) + "'";
    }
    try {
        parseSelector(text);
        ADD_FAILURE() << "accepted";
    } catch (const dotz::Error& e) {
        EXPECT_NE(std::string(e.what()).find("mais de 10000 filiais"), std::string::npos);
    }
}

TEST(Selector, QuotesLongAndControlTextVisibly)
{
    EXPECT_EQ(quoteForMessage("a\nb"), "\"a\\x0Ab\"");
    EXPECT_EQ(quoteForMessage(std::string("\0\xFF\xC2\x85", 4)), "\"\\x00\\xFF\\xC2\\x85\"");
    const std::string quoted = quoteForMessage(std::string(500, 'x'));
    EXPECT_NE(quoted.find("500 bytes ao todo"), std::string::npos);
    EXPECT_LT(quoted.size(), 200u);
    // Cut between characters, never inside one.
    std::string accents = "'";
    for (int i = 0; i < 100; ++i)
        accents += "é";
    EXPECT_EQ(quoteForMessage(accents).substr(0, 121), "\"'" + accents.substr(1, 118) + "\"");
}

TEST(Selector, IsoDays)
{
    for (const char* good : {"2024-03-15", "2024-02-29", "2000-02-29", "1999-12-31"})
        EXPECT_TRUE(isIsoDay(good)) << good;
    for (const char* bad : {"2023-02-29", "1900-02-29", "2024-13-01", "2024-04-31", "2024-3-15",
                            "15/03/2024", "2024-03-15T00:00", "", "2024-03-1x", "0000-01-01"})
        EXPECT_FALSE(isIsoDay(bad)) << bad;
}

TEST(Store, ConnectionTextsNeverHoldThePassword)
{
    for (const char* uri :
         {"postgresql://dotz:SECRET@db.loja:5432/bo", "postgresql://db/bo?user=x&password=SECRET",
          "postgresql://db/bo?pass%77ord=SECRET", "postgresql://db/bo?PASSWORD=SECRET",
          "postgresql://dotz:SECRET@pa@db.loja/bo", "postgresql://dotz:SECRET@[::1]:5/bo",
          "postgresql://dotz:SE/CRET@db.loja/bo", "host=db password=SECRET",
          "host=db password='SECRET x'", "host=db password=SECRET x"}) {
        const std::string shown = connectionText(uri);
        EXPECT_EQ(shown.find("SECRET"), std::string::npos) << uri << " -> " << shown;
        EXPECT_FALSE(shown.empty()) << uri;
    }
    EXPECT_EQ(connectionText("postgresql://dotz@127.0.0.1:5/bo"),
              "user=dotz dbname=bo host=127.0.0.1 port=5");
    EXPECT_EQ(connectionText("/srv/krt/day.db"), "/srv/krt/day.db");
    EXPECT_TRUE(isPostgres("postgres://x"));
    EXPECT_TRUE(isPostgres("service=bo"));
    EXPECT_FALSE(isPostgres("/srv/postgresql://x.db"));
}

// The statement cache is trimmed as it grows: never of a bulk insert's statement.
TEST(Store, ABulkInsertOutlivesTheStatementCache)
{
    dotz::testing::TempDir dir;
    auto store = openStore((dir.path() / "bulk.db").string(), dotz::testing::createFile());
    store->exec("CREATE TABLE T (A TEXT)");
    auto bulk = store->bulkInsert("T", {"A"});
    for (int i = 0; i < 100; ++i)
        store->query("SELECT " + std::to_string(i), {}, [](const Row&) {});
    bulk->row({"x"});
    bulk->finish();
    double rows = 0;
    store->query("SELECT COUNT(*) FROM T", {}, [&](const Row& r) { rows = r.number(0); });
    EXPECT_EQ(rows, 1);
}

TEST(Store, SqliteFailuresHaveTheirKind)
{
    dotz::testing::TempDir dir;
    const std::string notDb = (dir.path() / "text.db").string();
    std::ofstream(notDb) << "not a database, only text long enough to be read as a header\n";
    using Kind = DatabaseError::Kind;
    auto kindOf = [](const std::function<void()>& f) {
        try {
            f();
        } catch (const DatabaseError& e) {
            return static_cast<int>(e.kind());
        }
        return -1;
    };
    EXPECT_EQ(kindOf([&] { openStore((dir.path() / "missing.db").string()); }),
              static_cast<int>(Kind::Unavailable));
    EXPECT_EQ(kindOf([&] { openStore(notDb)->exec("SELECT 1 FROM FILIAL"); }),
              static_cast<int>(Kind::Unavailable));
    auto store = openStore((dir.path() / "new.db").string(), dotz::testing::createFile());
    EXPECT_EQ(kindOf([&] { store->query("SELECT x FROM nowhere", {}, [](const Row&) {}); }),
              static_cast<int>(Kind::QueryFailed));
}

} // namespace
