#include "app/SignInLink.h"

#include <QtTest>

using namespace Qt::StringLiterals;

namespace {

// Shaped as the sign-in page makes them (the client never checks a signature).
const QString jwt = u"eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjE5MDAwMDAwMDB9.c2lnbmF0dXJl"_s;
const QString refresh = u"qrt_Zm9vYmFyYmF6cXV4"_s;

QString link(const QString& token, const QString& refreshToken)
{
    return u"quillet://auth?token="_s + token + u"&refresh="_s + refreshToken;
}

} // namespace

class TestSignInLink : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void bothTokens()
    {
        const auto result = SignInLink::parse(link(jwt, refresh));
        const auto* tokens = std::get_if<SignInLink::Tokens>(&result);
        QVERIFY(tokens);
        QCOMPARE(tokens->accessToken, jwt);
        QCOMPARE(tokens->refreshToken, refresh);
    }
    void valuesArePercentDecodedButPlusStays()
    {
        const auto result = SignInLink::parse(u"quillet://auth?refresh=r%2Fs%3D%3D+abcd&token=a.b%2Dc.d&source=x"_s);
        const auto* tokens = std::get_if<SignInLink::Tokens>(&result);
        QVERIFY(tokens);
        QCOMPARE(tokens->accessToken, u"a.b-c.d"_s);
        QCOMPARE(tokens->refreshToken, u"r/s==+abcd"_s);
    }
    void emptyValueCountsAsPresentAndIsRefused()
    {
        const auto result = SignInLink::parse(u"quillet://auth?token=&refresh="_s + refresh);
        QVERIFY(std::holds_alternative<SignInLink::Refused>(result));
    }
    void tokensOfTheWrongShapeAreRefused_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("refreshToken");
        QTest::newRow("header injection") << jwt + u"%0D%0AX-Injected:%20yes%0D%0AHost:%20evil.example"_s << refresh;
        QTest::newRow("bare line feed") << jwt + u"%0AX-Injected:%20yes"_s << refresh;
        QTest::newRow("injection in the refresh token") << jwt << refresh + u"%0D%0AX-Injected:%20yes"_s;
        QTest::newRow("two segments") << u"eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjE5MDAwMDAwMDB9"_s << refresh;
        QTest::newRow("four segments") << jwt + u".x"_s << refresh;
        QTest::newRow("empty segment") << u"eyJhbGciOiJIUzI1NiJ9..c2ln"_s << refresh;
        QTest::newRow("trailing dot") << jwt + u"."_s << refresh;
        QTest::newRow("standard base64") << u"a+b.c/d.e"_s << refresh;
        QTest::newRow("padding") << u"abc=.def.ghi"_s << refresh;
        QTest::newRow("space") << u"abc.d%20f.ghi"_s << refresh;
        QTest::newRow("NUL") << u"abc.d%00f.ghi"_s << refresh;
        QTest::newRow("non-ASCII") << u"abc.d%C3%A9f.ghi"_s << refresh;
        QTest::newRow("one letter") << u"A"_s << u"R"_s;
        QTest::newRow("short refresh token") << jwt << u"R"_s;
        QTest::newRow("refresh token with a space") << jwt << u"qrt_abc%20defgh"_s;
        QTest::newRow("refresh token with a quote") << jwt << u"qrt_abc%22defgh"_s;
        QTest::newRow("huge refresh token") << jwt << QString(9000, u'a');
    }
    void tokensOfTheWrongShapeAreRefused()
    {
        QFETCH(QString, token);
        QFETCH(QString, refreshToken);
        const auto result = SignInLink::parse(link(token, refreshToken));
        const auto* refused = std::get_if<SignInLink::Refused>(&result);
        QVERIFY(refused);
        QVERIFY(!refused->reason.isEmpty());
        // The reason is logged: it never quotes a token.
        QVERIFY(!refused->reason.contains(u"eyJ"_s) && !refused->reason.contains(u"qrt_"_s));
    }
    void linksWithControlCharactersAreRefusedWhole()
    {
        // One argument with a line break must not become two links.
        const QString twoLines = link(jwt, refresh) + u"\n"_s + link(jwt, refresh);
        QVERIFY(std::holds_alternative<SignInLink::Refused>(SignInLink::parse(twoLines)));
        QVERIFY(std::holds_alternative<SignInLink::Refused>(SignInLink::parse(link(jwt, refresh) + u"\r"_s)));
    }
    void overlongLinksAreRefused()
    {
        const QString huge = link(jwt, refresh) + u"&pad="_s + QString(100 * 1024, u'x');
        const auto result = SignInLink::parse(huge);
        const auto* refused = std::get_if<SignInLink::Refused>(&result);
        QVERIFY(refused);
        QVERIFY2(refused->reason.contains(u"too long"_s), qPrintable(refused->reason));
    }
    void oneTokenIsIncomplete()
    {
        QVERIFY(std::holds_alternative<SignInLink::Incomplete>(SignInLink::parse(u"quillet://auth?token=A"_s)));
        QVERIFY(std::holds_alternative<SignInLink::Incomplete>(SignInLink::parse(u"quillet://auth"_s)));
    }
    void itemWithoutValueDoesNotCount()
    {
        QVERIFY(std::holds_alternative<SignInLink::Incomplete>(SignInLink::parse(u"quillet://auth?token=A&refresh"_s)));
        // Nor does it clash with a valued item of the same name.
        QVERIFY(std::holds_alternative<SignInLink::Tokens>(
            SignInLink::parse(u"quillet://auth?token&token="_s + jwt + u"&refresh="_s + refresh)));
    }
    void foreignLinks_data()
    {
        QTest::addColumn<QString>("link");
        QTest::newRow("other host") << u"quillet://other?token=A&refresh=R"_s;
        QTest::newRow("longer host") << u"quillet://authority?token=A&refresh=R"_s;
        QTest::newRow("upper-case scheme") << u"QUILLET://auth?token=A&refresh=R"_s;
        QTest::newRow("upper-case host") << u"quillet://AUTH?token=A&refresh=R"_s;
        QTest::newRow("other scheme") << u"https://auth?token=A&refresh=R"_s;
        QTest::newRow("port") << u"quillet://auth:80?token=A&refresh=R"_s;
        QTest::newRow("not a link") << u"hello"_s;
        QTest::newRow("empty") << QString();
    }
    void foreignLinks()
    {
        QFETCH(QString, link);
        QVERIFY(std::holds_alternative<SignInLink::Foreign>(SignInLink::parse(link)));
    }
    void repeatedNameIsRefused()
    {
        const auto result = SignInLink::parse(u"quillet://auth?token=A&refresh=R&token=B"_s);
        const auto* repeated = std::get_if<SignInLink::RepeatedName>(&result);
        QVERIFY(repeated);
        QCOMPARE(repeated->name, u"token"_s);
    }
};

QTEST_GUILESS_MAIN(TestSignInLink)
#include "tst_signinlink.moc"
