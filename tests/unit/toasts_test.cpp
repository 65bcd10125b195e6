// Toasts on the app's side (the request on "kestro/toast", the answer and what is logged) and
// the host's answer on that channel; on Linux, the document read back as the notification
// service gets it.
#include <gtest/gtest.h>

#include <QVariantMap>

#include "kit/log.h"
#include "test_support.h"
#include "desktop_notifications.h"
#include "os/native.h"
#include "toasts.h"

using namespace kestro;

namespace {
}  // namespace

// Each case gets a fresh channel whose handler records the request and returns the scripted reply,
// so one call of show() exercises registration, sending and the reading of the answer.
TEST(Toasts, SendsTheDocumentForTheSenderAndReadsTheAnswer) {
  struct Case {
    const char* name;
    std::optional<QVariant> reply;  // none: not implemented
    bool shown;
    QString logged;
  };
  // Results are 32-bit codes where 0 means shown. 0x80070490 does not fit a positive qint32, so it
  // travels as -2147023728 and is logged as its unsigned bits. A missing answer and the text "yes"
  // both end as 0xfffffffe (-2), so text is never read as 0 and taken for success.
  const QList<Case> cases = {
      {"accepted", QVariant(qint32(0)), true, {}},
      {"refused", QVariant(qint32(0x80070490)), false, QStringLiteral("toast: 0x80070490")},
      {"no answer", std::nullopt, false, QStringLiteral("toast: 0xfffffffe")},
      {"not a number", QVariant(QStringLiteral("yes")), false, QStringLiteral("toast: 0xfffffffe")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostChannel channel(QStringLiteral("kestro/toast"));
    QString method;
    QVariantMap args;
    // The handler writes to the locals of this pass by reference, which holds because test::run
    // finishes show() before they go out of scope.
    channel.handler = [&](QString m, QVariant a) -> QCoro::Task<HostChannel::Reply> {
      method = m;
      args = a.toMap();
      if (!c.reply) co_return HostChannel::Reply{};
      co_return HostChannel::Reply{true, *c.reply};
    };
    int registered = 0;
    Toasts toasts({.channel = channel, .registerSender = [&]() { ++registered; }});
    const test::LogMark logged;
    EXPECT_EQ(test::run(toasts.show(QStringLiteral("New & <notable>"), QStringLiteral("Body"), QStringLiteral("kestro://show"))), c.shown);
    EXPECT_EQ(registered, 1);
    EXPECT_EQ(method, QStringLiteral("show"));
    EXPECT_EQ(args.value(QStringLiteral("aumid")).toString(), QStringLiteral("Kestro.VPN"));
    // Title and body are passed raw; escaping belongs to toastDocument, so escaping them earlier
    // would turn & into &amp;amp; and fail here.
    EXPECT_EQ(args.value(QStringLiteral("xml")).toString().toStdString(),
              toastDocument("New & <notable>", "Body", "kestro://show"));
    EXPECT_EQ(logged.since(), c.logged.isEmpty() ? QStringList() : QStringList({c.logged}));
  }
}

// A throw from registerSender ends inside show(): the caller gets false, the error text is logged
// after "toast: ", and the channel is not called, since registration comes before sending.
TEST(Toasts, NeverThrowsAndLogsWhatFailed) {
  HostChannel channel(QStringLiteral("kestro/toast"));
  bool called = false;
  channel.handler = [&](QString, QVariant) -> QCoro::Task<HostChannel::Reply> {
    called = true;
    // This reply would count as shown, so a false result can only come from the failed
    // registration.
    co_return HostChannel::Reply{true, QVariant(qint32(0))};
  };
  Toasts toasts({.channel = channel, .registerSender = []() { throw RegistryError("Software\\Classes\\AppUserModelId\\Kestro.VPN"); }});
  const test::LogMark logged;
  EXPECT_FALSE(test::run(toasts.show(QStringLiteral("t"), QStringLiteral("b"), QStringLiteral("kestro://show"))));
  EXPECT_FALSE(called);
  EXPECT_EQ(logged.since(), QStringList({QStringLiteral("toast: registry: Software\\Classes\\AppUserModelId\\Kestro.VPN")}));
}

TEST(Toasts, HostAnswersShowWithTheDesktopsResultAndNothingElse) {
  struct Shown {
    std::string aumid, xml;
  };
  std::vector<Shown> shown;
  // Calls done before returning, so the answer must also work when the result arrives
  // synchronously.
  const ToastShower show = [&](const std::string& aumid, const std::string& xml, std::function<void(ToastResult)> done) {
    shown.push_back({aumid, xml});
    done(ToastResult(0x80070005));
  };
  QVariantMap good;
  good[QStringLiteral("aumid")] = QStringLiteral("Kestro.VPN");
  good[QStringLiteral("xml")] = QStringLiteral("<toast/>");
  auto reply = test::run(answerToastChannel(QStringLiteral("show"), good, show));
  EXPECT_TRUE(reply.implemented);
  // The high bit is set, so the same 32 bits come back as the negative number -2147024891.
  EXPECT_EQ(reply.value.toInt(), qint32(0x80070005));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].aumid, "Kestro.VPN");
  EXPECT_EQ(shown[0].xml, "<toast/>");

  // Missing or non-text values are empty texts.
  QVariantMap odd;
  // A plain toString() would turn 42 into "42"; the expected empty text shows that the value's
  // type is checked.
  odd[QStringLiteral("aumid")] = 42;
  reply = test::run(answerToastChannel(QStringLiteral("show"), odd, show));
  EXPECT_TRUE(reply.implemented);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].aumid, "");
  EXPECT_EQ(shown[1].xml, "");

  // Any other method, or "show" without a map, is not implemented and shows nothing.
  EXPECT_FALSE(test::run(answerToastChannel(QStringLiteral("hide"), good, show)).implemented);
  EXPECT_FALSE(test::run(answerToastChannel(QStringLiteral("show"), QVariant(QStringLiteral("<toast/>")), show)).implemented);
  EXPECT_EQ(shown.size(), 2u);
}

TEST(Toasts, ChannelWithoutAHostAnswersNotImplemented) {
  HostChannel channel(QStringLiteral("kestro/toast"));
  EXPECT_FALSE(test::run(channel.call(QStringLiteral("show"), QVariantMap())).implemented);
}

// The result starts at 0, the code for shown, so the check passes only if the callback ran with
// the refusal before show() returned.
TEST(Toasts, MalformedDocumentIsRefusedBeforeReachingTheDesktop) {
  ToastResult result = 0;
  DesktopNotifications::I().show("Kestro.VPN", "<toast><visual>", [&](ToastResult r) { result = r; }, nullptr);
  EXPECT_EQ(result, kToastBadDocument);
}
