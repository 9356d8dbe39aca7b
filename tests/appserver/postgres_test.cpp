// The server on PostgreSQL: a real server, started on loopback for this test.
#include "server_fixture.h"

#include "appserver/stores/connection_string.h"
#include "appserver/stores/store.h"

#include "base/error.h"

#include <gtest/gtest.h>

#include <future>

using namespace dotz;
using namespace dotz::appserver;
using namespace dotz::testing;

namespace {

class PostgresTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        postgres_ = new PostgresServer;
        auto store = openStore(postgres_->uri());
        initDemo(*store, smallDemo());
    }
    static void TearDownTestSuite() { delete postgres_; }
    static const std::string& uri() { return postgres_->uri(); }

    static PostgresServer* postgres_;
};

PostgresServer* PostgresTest::postgres_ = nullptr;

long long sales(const std::string& uri)
{
    long long n = -1;
    openStore(uri)->query("SELECT COUNT(*) FROM VENDA", {},
                          [&](const Row& r) { n = static_cast<long long>(r.number(0)); });
    return n;
}

// The same demo data on both engines gives the same bytes: columns, formats of
// dates, times and numbers, and row order.
TEST_F(PostgresTest, RepliesAreTheSameAsOnSqlite)
{
    TempDir dir;
    RunningServer sqlite(serverOn(makeDemoDb(dir)));
    RunningServer postgres(serverOn(uri()));
    expectSameReplies(sqlite.port(), postgres.port(), {"T", "'0001','0003'", "'0002'", "'nada'"},
                      {"2024-03-14", "2024-03-16", "2024-03-20"});
}

// Through PgBouncer in transaction mode, with more calls at once than it has
// connections to hand round, so that one call's session settings must follow
// it from connection to connection.
TEST_F(PostgresTest, RepliesThroughPgBouncerAreTheSame)
{
    PostgresServer pooler(PostgresServer::PooledBy{*postgres_});
    TempDir dir;
    RunningServer sqlite(serverOn(makeDemoDb(dir)));
    RunningServer direct(serverOn(uri()));
    auto options = serverOn(pooler.uri());
    options.maxCallsPerAddress = 32;
    RunningServer pooled(options);
    std::vector<std::pair<std::string, std::future<httplib::Result>>> calls;
    for (int round = 0; round < 2; ++round)
        for (std::string selector : {"T", "'0001','0003'", "'0002'"})
            for (std::string day : {"2024-03-14", "2024-03-15", "2024-03-16"}) {
                const std::string body = getPrincipalBody(selector, day);
                calls.emplace_back(body, std::async(std::launch::async, [&pooled, body] {
                                       return postRaw(pooled.port(), body);
                                   }));
            }
    httplib::Client health("127.0.0.1", pooled.port());
    EXPECT_EQ(health.Get("/health")->status, 200);
    for (auto& [body, call] : calls) {
        SCOPED_TRACE(body);
        auto expected = postRaw(sqlite.port(), body);
        auto viaDirect = postRaw(direct.port(), body);
        auto viaPooler = call.get();
        ASSERT_TRUE(expected && viaDirect && viaPooler);
        EXPECT_NE(expected->body.find("\"ok\":true"), std::string::npos);
        EXPECT_EQ(viaDirect->body, expected->body);
        EXPECT_EQ(viaPooler->body, expected->body);
    }
}

TEST_F(PostgresTest, BadSelectorChangesNothing)
{
    RunningServer server(serverOn(uri()));
    const long long before = sales(uri());
    auto res =
        postRaw(server.port(), getPrincipalBody("'0001'); DELETE FROM VENDA; --", "2024-03-15"));
    ASSERT_TRUE(res);
    EXPECT_NE(res->body.find("\"ok\":false"), std::string::npos);
    EXPECT_EQ(sales(uri()), before);
}

TEST_F(PostgresTest, ATextLongerThanItsColumnGoesOutWhole)
{
    // VARCHAR(20) keeps CDINTEGRADOTZ in width; a wider column type lets a long
    // value through, which the client refuses where it reaches a file.
    auto store = openStore(uri());
    store->exec("ALTER TABLE FILIAL ALTER COLUMN CDINTEGRADOTZ TYPE VARCHAR(40)");
    store->exec(
        "UPDATE FILIAL SET CDINTEGRADOTZ = 'PDZ-0123456789-ABCDEFG' WHERE CDFILIAL = '0003'");
    RunningServer server(serverOn(uri()));
    auto res = postRaw(server.port(), getPrincipalBody("'0003'", "2024-03-15"));
    store->exec("UPDATE FILIAL SET CDINTEGRADOTZ = 'PDZ00000003' WHERE CDFILIAL = '0003'");
    store->exec("ALTER TABLE FILIAL ALTER COLUMN CDINTEGRADOTZ TYPE VARCHAR(20)");
    ASSERT_TRUE(res);
    EXPECT_NE(res->body.find("\"ok\":true"), std::string::npos);
    EXPECT_NE(res->body.find("\"PDZ-0123456789-ABCDEFG\""), std::string::npos);
}

// A restart ends every pooled connection: the next call opens a new one and
// succeeds. Inside a transaction the snapshot is gone, so the break is reported.
TEST_F(PostgresTest, RestartCostsNoFailedCall)
{
    RunningServer server(serverOn(uri()));
    const std::string body = getPrincipalBody("'0001'", "2024-03-15");
    auto before = postRaw(server.port(), body);
    postgres_->restart();
    auto after = postRaw(server.port(), body);
    ASSERT_TRUE(before && after);
    EXPECT_NE(before->body.find("\"ok\":true"), std::string::npos);
    EXPECT_EQ(before->body, after->body);

    auto store = openStore(uri());
    store->exec("BEGIN");
    postgres_->restart();
    auto kindOf = [&](const std::string& sql) {
        try {
            store->query(sql, {}, [](const Row&) {});
        } catch (const DatabaseError& e) {
            EXPECT_NE(std::string(e.what()).find("PostgreSQL database " + connectionText(uri())),
                      std::string::npos);
            return static_cast<int>(e.kind());
        }
        return -1;
    };
    EXPECT_EQ(kindOf("SELECT 1"), static_cast<int>(DatabaseError::Kind::Unavailable));
    EXPECT_EQ(sales(uri()), sales(uri())); // the server is back
    EXPECT_EQ(kindOf("SELECT 1"), -1);     // and the store reconnected
    EXPECT_EQ(kindOf("SELECT nothing FROM nowhere"),
              static_cast<int>(DatabaseError::Kind::QueryFailed));
}

TEST(PostgresStart, UnreachableServerIsNamedWithoutPassword)
{
    try {
        AppServer server(serverOn("postgresql://dotz:s3cret@127.0.0.1:1/dotz"));
        ADD_FAILURE();
    } catch (const DatabaseError& e) {
        EXPECT_EQ(e.kind(), DatabaseError::Kind::Unavailable);
        const std::string m = e.what();
        EXPECT_NE(m.find("cannot connect to PostgreSQL database user=dotz dbname=dotz "
                         "host=127.0.0.1 port=1"),
                  std::string::npos)
            << m;
        EXPECT_EQ(m.find("s3cret"), std::string::npos);
    }
}

} // namespace
