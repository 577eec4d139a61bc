#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;

// `quillet LINK` refuses, on the terminal and with a failing exit status, a link that
// the running instance would otherwise drop or split.
class TestCommandLine : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;

    // Runs quillet with these arguments on the offscreen platform (no display needed):
    // exit code and standard error; -1 when it did not end by itself.
    std::pair<int, QString> run(const QStringList& arguments)
    {
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
        env.insert(u"HOME"_s, m_home.path());
        env.insert(u"XDG_CONFIG_HOME"_s, m_home.filePath(u"config"_s));
        env.insert(u"XDG_DATA_HOME"_s, m_home.filePath(u"data"_s));
        env.insert(u"XDG_STATE_HOME"_s, m_home.filePath(u"state"_s));
        env.insert(u"XDG_CACHE_HOME"_s, m_home.filePath(u"cache"_s));
        env.insert(u"XDG_RUNTIME_DIR"_s, m_home.filePath(u"runtime"_s));
        QDir().mkpath(m_home.filePath(u"runtime"_s));
        QFile::setPermissions(m_home.filePath(u"runtime"_s), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        program.setProcessEnvironment(env);
        program.start(QStringLiteral(QUILLET_BINARY), arguments);
        if (!program.waitForFinished(15000)) {
            program.kill();
            program.waitForFinished();
            return { -1, QString() };
        }
        return { program.exitCode(), QString::fromUtf8(program.readAllStandardError()) };
    }

    static QString goodLink()
    {
        return u"quillet://auth?token=eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjE5MDAwMDAwMDB9.c2lnbmF0dXJl"
               "&refresh=qrt_Zm9vYmFyYmF6cXV4"_s;
    }

private Q_SLOTS:
    void refusedLinksFailWithAReason_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("reason");
        QTest::newRow("100 KB") << goodLink() + u"&pad="_s + QString(100 * 1024, u'x') << u"the link is too long"_s;
        QTest::newRow("line break") << goodLink() + u"\n"_s + goodLink() << u"control characters"_s;
        QTest::newRow("header injection")
            << u"quillet://auth?token=eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjE5MDAwMDAwMDB9.c2lnbmF0dXJl"
               "%0D%0AX-Injected:%20yes&refresh=qrt_Zm9vYmFyYmF6cXV4"_s
            << u"not a JSON Web Token"_s;
        QTest::newRow("foreign") << u"https://example.com/"_s << u"not a quillet://auth link"_s;
    }
    void refusedLinksFailWithAReason()
    {
        QFETCH(QString, link);
        QFETCH(QString, reason);
        const auto [code, errors] = run({ u"--"_s, link });
        QCOMPARE(code, 2);
        QVERIFY2(errors.startsWith(u"quillet: refused the sign-in link: "_s), qPrintable(errors));
        QVERIFY2(errors.contains(reason), qPrintable(errors));
    }
};

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
