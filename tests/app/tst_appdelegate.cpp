#include "MemorySecretStore.h"
#include "StdoutCapture.h"
#include "app/AppDelegate.h"
#include "app/SingleInstance.h"
#include "services/KeychainHelper.h"
#include "ui/HUDState.h"
#include "ui/OnboardingState.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QQuickWindow>
#include <QSettings>
#include <QtTest>

#include <thread>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// A stream that is refused at once, as for a user who is not signed in.
class RefusedStream : public TranscriptionStream
{
public:
    void setDelegate(QObject*, TranscriptionDelegate*) override { }
    QCoro::Task<std::optional<StreamConnectFailure>> connect() override
    {
        const TranscriptionError error(TranscriptionError::notSignedIn);
        co_return StreamConnectFailure { error, error.errorDescription() };
    }
    void sendAudio(std::span<const qint16>) override { }
    void stop() override { }
    void cancel() override { }
};

// A stream that connects and, once asked to finish, hands over one final and ends.
class OneFinalStream : public TranscriptionStream
{
public:
    void setDelegate(QObject* owner, TranscriptionDelegate* delegate) override
    {
        m_owner = owner;
        m_delegate = delegate;
    }
    QCoro::Task<std::optional<StreamConnectFailure>> connect() override { co_return std::nullopt; }
    void sendAudio(std::span<const qint16>) override { }
    void stop() override
    {
        if (!m_owner)
            return;
        m_delegate->transcriptionDidReceiveFinal(u"hello world"_s);
        m_delegate->transcriptionDidEnd();
    }
    void cancel() override { }

private:
    QPointer<QObject> m_owner;
    TranscriptionDelegate* m_delegate = nullptr;
};

// A microphone that starts and hears nothing: the stream above makes up the words.
class SilentCapture : public AudioCapture
{
public:
    void setDelegate(std::weak_ptr<AudioCaptureDelegate>) override { }
    std::optional<CaptureStartFailure> start() override { return std::nullopt; }
    void stop() override { }
};

class QuietHUD : public HUDPresenter
{
public:
    explicit QuietHUD(QStringList& shown)
        : m_shown(shown)
    { }
    HUDState& hudState() override { return m_state; }
    void show(const HUDMode& mode) override { m_state.setMode(mode); }
    void showError(const QString& message) override
    {
        m_shown << message;
        m_state.setMode(HUDMode::error(message));
    }
    void showSuccess(const QString&, std::optional<Tone> tone) override { m_state.setMode(HUDMode::success(tone)); }
    void dismiss() override { }

private:
    QStringList& m_shown;
    HUDState m_state;
};

const QString linkAccess = u"eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjE5MDAwMDAwMDB9.c2lnbmF0dXJl"_s;
const QString linkRefresh = u"qrt_Zm9vYmFyYmF6cXV4"_s;

QStringList menuTitles(QMenu* menu)
{
    QStringList titles;
    for (QAction* action : menu->actions())
        titles << (action->isSeparator() ? u"-"_s : action->text());
    return titles;
}

int visibleWindowsTitled(const QString& title)
{
    int count = 0;
    for (QWindow* window : QGuiApplication::topLevelWindows())
        count += window->isVisible() && window->title() == title ? 1 : 0;
    return count;
}

} // namespace

// The root of the program, in the headless desktop: launch, the first-run and
// settings windows, sign-in links and the hotkey's edges.
class TestAppDelegate : public QObject
{
    Q_OBJECT
private:
    int m_sessionsMade = 0;
    QStringList m_errorsShown;
    MemorySecretStore* m_store = nullptr;

    bool m_streamsConnect = false;
    QStringList m_inserted;
    QStringList m_history;

    DictationEnvironment environment()
    {
        ++m_sessionsMade;
        DictationEnvironment env;
        if (m_streamsConnect) {
            env.makeStream = [] { return std::make_unique<OneFinalStream>(); };
            env.makeCapture = [] { return std::make_unique<SilentCapture>(); };
            env.addToHistory = [this](const QString& text) { m_history << text; };
            env.insert = [this](const QString& text) {
                m_inserted << text;
                return InsertionResult::inserted;
            };
            env.makeHUD = [this] { return std::make_unique<QuietHUD>(m_errorsShown); };
            env.cleanup
                = [](const QString& text) -> QCoro::Task<std::optional<QString>> { co_return u"Cleaned: "_s + text; };
            env.rewrite = [](const QString&, Tone) -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; };
            env.apiBaseURL = [] { return u"http://127.0.0.1:9"_s; };
            env.timings.successLinger = 100ms;
            return env;
        }
        env.makeStream = [] { return std::make_unique<RefusedStream>(); };
        env.makeCapture = []() -> std::unique_ptr<AudioCapture> { return nullptr; };
        env.makeHUD = [this] { return std::make_unique<QuietHUD>(m_errorsShown); };
        env.cleanup = [](const QString&) -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; };
        env.rewrite = [](const QString&, Tone) -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; };
        env.addToHistory = [](const QString&) {};
        env.insert = [](const QString&) { return InsertionResult::inserted; };
        env.apiBaseURL = [] { return u"http://127.0.0.1:9"_s; };
        env.timings.errorLinger = 300ms;
        return env;
    }

    std::unique_ptr<AppDelegate> launched(SingleInstance& instance)
    {
        auto delegate = std::make_unique<AppDelegate>([this] { return environment(); });
        delegate->applicationDidFinishLaunching(&instance);
        return delegate;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(u"Quillet"_s);
        QCoreApplication::setApplicationName(u"Quillet"_s);
        QApplication::setQuitOnLastWindowClosed(false);
    }
    void init()
    {
        auto store = std::make_unique<MemorySecretStore>();
        m_store = store.get();
        KeychainHelper::setStore(std::move(store));
        QSettings().remove(OnboardingState::completeKey);
        m_sessionsMade = 0;
        m_errorsShown.clear();
        m_streamsConnect = false;
        m_inserted.clear();
        m_history.clear();
    }
    void cleanup() { KeychainHelper::setStore(nullptr); }

    void firstLaunchShowsTheWelcomeAndAnyCloseCompletesIt()
    {
        SingleInstance instance;
        auto delegate = launched(instance);
        QVERIFY(delegate->onboardingWindow());
        QTRY_COMPARE(visibleWindowsTitled(u"Welcome to Quillet"_s), 1);
        QVERIFY(!OnboardingState::isComplete());
        // The window's own close, as its close button does.
        delegate->onboardingWindow()->close();
        QTRY_VERIFY(!delegate->onboardingWindow());
        QVERIFY(OnboardingState::isComplete());
        QTRY_COMPARE(visibleWindowsTitled(u"Welcome to Quillet"_s), 0);

        // The next start does not show it again.
        SingleInstance another;
        auto next = launched(another);
        QVERIFY(!next->onboardingWindow());
    }

    void settingsTwiceIsOneWindow()
    {
        QSettings().setValue(OnboardingState::completeKey, true);
        SingleInstance instance;
        auto delegate = launched(instance);
        delegate->showSettings();
        QPointer<SettingsWindow> first = delegate->settingsWindow();
        QVERIFY(first);
        delegate->showSettings();
        QCOMPARE(delegate->settingsWindow(), first.data());
        QTRY_COMPARE(visibleWindowsTitled(u"Quillet Settings"_s), 1);
        // Closed, it is forgotten; asked for again, it comes back.
        first->close();
        QTRY_VERIFY(!delegate->settingsWindow());
        delegate->showSettings();
        QVERIFY(delegate->settingsWindow());
        QTRY_COMPARE(visibleWindowsTitled(u"Quillet Settings"_s), 1);
        delegate->settingsWindow()->close();
    }

    void theSignInLinkSavesBothTokensAndTheMenuFollows()
    {
        QSettings().setValue(OnboardingState::completeKey, true);
        SingleInstance instance;
        auto delegate = launched(instance);
        QTRY_COMPARE(menuTitles(delegate->menuBarController()->menu()).first(), u"Quillet"_s);
        QSignalSpy handled(delegate.get(), &AppDelegate::signInHandled);
        delegate->handleDeepLink(u"quillet://auth?token="_s + linkAccess + u"&refresh="_s + linkRefresh);
        QTRY_COMPARE(handled.count(), 1);
        QCOMPARE(handled.first().first().toBool(), true);
        QCOMPARE(KeychainHelper::load(KeychainHelper::accessTokenKey), std::optional<QString>(linkAccess));
        QCOMPARE(KeychainHelper::load(KeychainHelper::refreshTokenKey), std::optional<QString>(linkRefresh));
        QTRY_COMPARE(menuTitles(delegate->menuBarController()->menu()),
            (QStringList { u"Quillet — Active"_s, u"-"_s, u"History"_s, u"-"_s, u"Account && Billing…"_s, u"Sign out"_s,
                u"-"_s, u"Settings…"_s, u"-"_s, u"Quit Quillet"_s }));
    }

    void incompleteForeignAndRepeatedLinksSaveNothing()
    {
        QSettings().setValue(OnboardingState::completeKey, true);
        SingleInstance instance;
        auto delegate = launched(instance);
        StdoutCapture out;
        delegate->handleDeepLink(u"quillet://auth?token=A"_s);
        delegate->handleDeepLink(u"quillet://other?token=A&refresh=R"_s);
        delegate->handleDeepLink(u"quillet://auth?token&refresh=R"_s);
        QVERIFY(out.lines().isEmpty()); // ignored without a word
        delegate->handleDeepLink(u"quillet://auth?token=A&refresh=R&token=B"_s);
        QCOMPARE(out.lines(), QStringList { u"⚠️ [Quillet] ignored a sign-in link that repeats \"token\""_s });
        // Tokens that would put headers of the link maker's choosing into our requests.
        delegate->handleDeepLink(u"quillet://auth?token="_s + linkAccess
            + u"%0D%0AX-Injected:%20yes%0D%0AHost:%20evil.example&refresh="_s + linkRefresh);
        QCOMPARE(out.lines().last(), u"✗ [Quillet] refused a sign-in link: its access token is not a JSON Web Token"_s);
        QTest::qWait(100);
        QVERIFY(!m_store->calls.join(u',').contains(u"add:"_s));
        QVERIFY(!KeychainHelper::load(KeychainHelper::accessTokenKey));
        QVERIFY(!KeychainHelper::load(KeychainHelper::refreshTokenKey));
        QCOMPARE(menuTitles(delegate->menuBarController()->menu()).first(), u"Quillet"_s);
    }

    void aLaterStartHandsItsLinkOver()
    {
        QSettings().setValue(OnboardingState::completeKey, true);
        SingleInstance instance;
        QVERIFY(instance.listen());
        auto delegate = launched(instance);
        // What `quillet <link>` does when this one is running, from another thread as another process would.
        bool handedOver = false;
        const QString link = u"quillet://auth?token="_s + linkAccess + u"&refresh="_s + linkRefresh;
        std::thread later([&] { handedOver = SingleInstance::handOver({ link }); });
        QTRY_VERIFY(KeychainHelper::load(KeychainHelper::refreshTokenKey).has_value());
        later.join();
        QVERIFY(handedOver);
        QCOMPARE(KeychainHelper::load(KeychainHelper::refreshTokenKey), std::optional<QString>(linkRefresh));
    }

    void startingAgainWithoutALinkOpensTheSettings()
    {
        QSettings().setValue(OnboardingState::completeKey, true);
        SingleInstance instance;
        QVERIFY(instance.listen());
        auto delegate = launched(instance);
        bool handedOver = false;
        std::thread later([&] { handedOver = SingleInstance::handOver({}); });
        QTRY_VERIFY(delegate->settingsWindow());
        later.join();
        QVERIFY(handedOver);
        QTRY_COMPARE(visibleWindowsTitled(u"Quillet Settings"_s), 1);
        delegate->settingsWindow()->close();
    }

    void aBindingsEdgesHoldTheHotkeyAndCountForTheDoubleTap()
    {
        QSettings().setValue(OnboardingState::completeKey, true);
        SingleInstance instance;
        QVERIFY(instance.listen());
        auto delegate = launched(instance);
        StdoutCapture out;
        // What `quillet --press`, `--release`, `--press` do, from another thread as another process would.
        bool handedOver = true;
        std::thread binding([&] {
            for (ShortcutEdge edge : { ShortcutEdge::press, ShortcutEdge::release, ShortcutEdge::press })
                handedOver = SingleInstance::handOverEdge(edge) && handedOver;
        });
        QTRY_VERIFY(out.lines().contains(u"🎙️ [Quillet] hotkeyBegan toneMode=true"_s));
        binding.join();
        QVERIFY(handedOver);
        QCOMPARE(out.lines().filter(u"[Quillet] hotkey"_s),
            (QStringList { u"🎙️ [Quillet] hotkeyBegan toneMode=false"_s, u"🛑 [Quillet] hotkeyEnded"_s,
                u"🎙️ [Quillet] hotkeyBegan toneMode=true"_s }));
        QTRY_VERIFY(delegate->hasDictationSession());
        std::thread release([] { SingleInstance::handOverEdge(ShortcutEdge::release); });
        QTRY_COMPARE(out.lines().filter(u"[Quillet] hotkeyEnded"_s).size(), 2);
        release.join();
    }

    void aToggleStartsAndStops()
    {
        QSettings().setValue(OnboardingState::completeKey, true);
        SingleInstance instance;
        QVERIFY(instance.listen());
        auto delegate = launched(instance);
        StdoutCapture out;
        std::thread first([] { SingleInstance::handOverEdge(ShortcutEdge::toggle); });
        QTRY_VERIFY(out.lines().contains(u"🎙️ [Quillet] hotkeyBegan toneMode=false"_s));
        first.join();
        std::thread second([] { SingleInstance::handOverEdge(ShortcutEdge::toggle); });
        QTRY_VERIFY(out.lines().contains(u"🛑 [Quillet] hotkeyEnded"_s));
        second.join();
    }

    void anEdgeWithNobodyListeningIsNotTaken()
    {
        QVERIFY(!SingleInstance::handOverEdge(ShortcutEdge::press, 200));
        QCOMPARE(SingleInstance::edgeFromMessage(u"!press"), std::optional(ShortcutEdge::press));
        QCOMPARE(SingleInstance::edgeFromMessage(u"!toggle"), std::optional(ShortcutEdge::toggle));
        QCOMPARE(SingleInstance::edgeFromMessage(u"quillet://auth?token=!press"), std::nullopt);
    }

    void aPressWhileTheLastDictationFinishesStartsNothing()
    {
        QSettings().setValue(OnboardingState::completeKey, true);
        SingleInstance instance;
        auto delegate = launched(instance);
        StdoutCapture out;
        delegate->hotkeyBegan(false);
        QTRY_VERIFY(delegate->hasDictationSession());
        QCOMPARE(m_sessionsMade, 1);
        delegate->hotkeyEnded();
        // Released and pressed again while the first still shows its error: refused.
        delegate->hotkeyBegan(false);
        QTest::qWait(50);
        QCOMPARE(m_sessionsMade, 1);
        QTRY_VERIFY(!delegate->hasDictationSession()); // its completion lets it go
        QCOMPARE(m_errorsShown, QStringList { u"Sign in to Quillet to use dictation."_s });
        delegate->hotkeyBegan(false);
        QTRY_COMPARE(m_sessionsMade, 2);
        const QStringList lines = out.lines();
        QVERIFY(lines.contains(u"🎙️ [Quillet] hotkeyBegan toneMode=false"_s));
        QCOMPARE(lines.count(u"🎙️ [Quillet] hotkeyBegan toneMode=false"_s), 3);
        QVERIFY(lines.contains(u"🛑 [Quillet] hotkeyEnded"_s));
        // The refusal says why.
        QCOMPARE(lines.count(u"⚠️ [Quillet] key press ignored: the previous dictation is still finishing"_s), 1);
        QTRY_VERIFY(!delegate->hasDictationSession());
    }

    void theSecondPressOfADoubleTapGetsToneModeAtOnce()
    {
        QSettings().setValue(OnboardingState::completeKey, true);
        SingleInstance instance;
        auto delegate = launched(instance);
        delegate->hotkeyBegan(false);
        QTRY_VERIFY(delegate->hasDictationSession());
        delegate->hotkeyEnded();
        // The first tap's dictation heard nothing and is still winding down: it gives way.
        delegate->hotkeyBegan(true);
        QTRY_COMPARE(m_sessionsMade, 2);
        QVERIFY(delegate->hasDictationSession());
        QVERIFY(delegate->dictationSession()->toneMode());
        // Both could not connect (this stream refuses everyone) and each said so once.
        QTRY_VERIFY(!delegate->hasDictationSession());
        QCOMPARE(m_errorsShown,
            (QStringList { u"Sign in to Quillet to use dictation."_s, u"Sign in to Quillet to use dictation."_s }));
    }

    // A tone picker left unanswered does not hold the hotkey hostage: the next press
    // inserts the cleaned-up text and starts nothing new.
    void aPressWhileTheTonePickerWaitsInsertsTheCleanedText()
    {
        QSettings().setValue(OnboardingState::completeKey, true);
        m_streamsConnect = true;
        SingleInstance instance;
        auto delegate = launched(instance);
        StdoutCapture out;
        delegate->hotkeyBegan(true);
        QTRY_VERIFY(delegate->hasDictationSession());
        delegate->hotkeyEnded();
        QTRY_VERIFY(delegate->dictationSession()->awaitingTone());
        QCOMPARE(m_history, QStringList { u"hello world"_s }); // kept before any choice
        QVERIFY(m_inserted.isEmpty());

        delegate->hotkeyBegan(false);
        QTRY_COMPARE(m_inserted, QStringList { u"Cleaned: hello world"_s });
        delegate->hotkeyEnded();
        QCOMPARE(m_sessionsMade, 1);
        QCOMPARE(m_history, (QStringList { u"hello world"_s, u"Cleaned: hello world"_s }));
        QVERIFY(out.lines().contains(u"🔑 [Quillet] tone picker skipped by the key: inserting the cleaned-up text"_s));
        QTRY_VERIFY(!delegate->hasDictationSession());
    }

    void aReleaseWithoutADictationDoesNothing()
    {
        QSettings().setValue(OnboardingState::completeKey, true);
        SingleInstance instance;
        auto delegate = launched(instance);
        delegate->hotkeyEnded();
        QTest::qWait(20);
        QVERIFY(!delegate->hasDictationSession());
        QCOMPARE(m_sessionsMade, 0);
    }
};

QTEST_MAIN(TestAppDelegate)
#include "tst_appdelegate.moc"
