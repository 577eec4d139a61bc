// --database: the PostgreSQL address forms an operator writes, and the passwords refused.
#include "DatabaseUrl.h"

#include <QTest>

using namespace Qt::Literals::StringLiterals;

class ServerDatabaseUrl : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void readsAUri()
    {
        QString error;
        const auto c = parsePostgresUrl(u"postgresql://quillet@db.example:6432/tokens?sslmode=require"_s, &error);
        QVERIFY2(c, qPrintable(error));
        QCOMPARE(c->host, u"db.example"_s);
        QCOMPARE(c->port, 6432);
        QCOMPARE(c->user, u"quillet"_s);
        QCOMPARE(c->database, u"tokens"_s);
        QCOMPARE(c->options, u"sslmode=require"_s);
        QVERIFY(c->password.isEmpty());
        QCOMPARE(c->display(), u"postgresql://quillet@db.example:6432/tokens"_s);
    }

    void readsAShortUriAndASocketDirectory()
    {
        QString error;
        auto c = parsePostgresUrl(u"postgres://127.0.0.1/quillet"_s, &error);
        QVERIFY2(c, qPrintable(error));
        QCOMPARE(c->host, u"127.0.0.1"_s);
        QCOMPARE(c->port, -1);
        QVERIFY(c->user.isEmpty());
        c = parsePostgresUrl(u"postgresql:///quillet?host=/run/postgresql"_s, &error);
        QVERIFY2(c, qPrintable(error));
        QCOMPARE(c->host, u"/run/postgresql"_s);
        QCOMPARE(c->display(), u"postgresql:///quillet?host=/run/postgresql"_s);
    }

    void readsKeywords()
    {
        QString error;
        const auto c = parsePostgresUrl(
            u"host=10.0.0.5 port=5433  dbname=quillet user=replica connect_timeout=3 sslmode=verify-full"_s, &error);
        QVERIFY2(c, qPrintable(error));
        QCOMPARE(c->host, u"10.0.0.5"_s);
        QCOMPARE(c->port, 5433);
        QCOMPARE(c->database, u"quillet"_s);
        QCOMPARE(c->user, u"replica"_s);
        QCOMPARE(c->options, u"connect_timeout=3;sslmode=verify-full"_s);
    }

    void refusesPasswordsAndNonsense_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message");
        QTest::newRow("password in the uri")
            << u"postgresql://quillet:secret@127.0.0.1/quillet"_s << u"--database-password-file"_s;
        QTest::newRow("password keyword")
            << u"host=127.0.0.1 dbname=q password=secret"_s << u"--database-password-file"_s;
        QTest::newRow("password query item")
            << u"postgresql://127.0.0.1/q?password=secret"_s << u"--database-password-file"_s;
        QTest::newRow("no database") << u"postgresql://quillet@127.0.0.1:5432"_s << u"names no database"_s;
        QTest::newRow("bad port") << u"host=127.0.0.1 port=99999 dbname=q"_s << u"port"_s;
        QTest::newRow("not key=value") << u"host=127.0.0.1 quillet"_s << u"not a key=value"_s;
        QTest::newRow("semicolon") << u"host=127.0.0.1 dbname=q options=-c;x"_s << u"may not contain ';'"_s;
        QTest::newRow("other scheme") << u"mysql://127.0.0.1/q"_s << u"--database needs"_s;
    }

    void refusesPasswordsAndNonsense()
    {
        QFETCH(QString, text);
        QFETCH(QString, message);
        QString error;
        QVERIFY(!parsePostgresUrl(text, &error));
        QVERIFY2(error.contains(message), qPrintable(error));
        QVERIFY(!error.contains(u"secret"_s));
    }
};

QTEST_GUILESS_MAIN(ServerDatabaseUrl)
#include "tst_server_database_url.moc"
