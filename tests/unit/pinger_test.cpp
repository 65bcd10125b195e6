// The latency tester's search for the servers its core refuses: one refused outbound in the
// shared configuration must not cost the others their figures.
#include <gtest/gtest.h>

#include <QSet>

#include "test_support.h"
#include "engine/pinger.h"

using namespace kestro;
using kestro::test::run;

namespace {

// A core that refuses the outbounds in `bad`; `namesTag` says whether its error names the
// refused outbound's tag (as Xray's does) or only says that something failed.
struct Core {
  QSet<int> bad;
  bool namesTag = true;
  int runs = 0;
  CorePinger::SubsetTest test() {
    return [this](QList<int> subset) -> QCoro::Task<std::optional<QString>> {
      ++runs;
      for (qsizetype j = 0; j < subset.size(); ++j) {
        if (!bad.contains(subset[j])) continue;
        if (!namesTag) co_return QStringLiteral("Failed to start: main: failed to load config files: [ping.json] > something");
        co_return QStringLiteral(
                      "Xray 26.7.28\nFailed to start: main: failed to load config files: [ping.json] > infra/conf: failed to build "
                      "outbound config with tag o%1 > infra/conf: failed to build stream settings for outbound detour > "
                      "common/errors: The feature QUIC transport has been removed.")
            .arg(j);
      }
      co_return std::nullopt;
    };
  }
};

}  // namespace

TEST(PingerRefusals, TheCoreNamesWhatItRefusesOrTheSetIsSplit) {
  struct Case {
    const char* what;
    int n;
    QSet<int> bad;
    bool namesTag;
  };
  for (const Case& c : {
           Case{"all accepted", 5, {}, true},
           Case{"one refused, named", 5, {2}, true},
           Case{"several refused, named", 8, {0, 3, 7}, true},
           Case{"every one refused, named", 3, {0, 1, 2}, true},
           Case{"one refused, unnamed", 9, {6}, false},
           Case{"several refused, unnamed", 16, {1, 2, 11}, false},
           Case{"the only one, unnamed", 1, {0}, false},
       }) {
    SCOPED_TRACE(c.what);
    Core core;
    core.bad = c.bad;
    core.namesTag = c.namesTag;
    const CorePinger::SubsetTest test = core.test();
    const QHash<int, QString> refused = run(CorePinger::findRefused(c.n, test));
    EXPECT_EQ(QSet<int>(refused.keyBegin(), refused.keyEnd()), c.bad);
    // The reason is the core's own last words.
    for (const QString& why : refused)
      EXPECT_EQ(why, c.namesTag ? QStringLiteral("common/errors: The feature QUIC transport has been removed.") : QStringLiteral("something"));
    // A handful of checks, not one per server.
    if (c.bad.isEmpty()) {
      EXPECT_EQ(core.runs, 1);
    }
    if (c.namesTag) {
      EXPECT_EQ(core.runs, c.bad.size() + (c.bad.size() < c.n ? 1 : 0));
    }
    EXPECT_LE(core.runs, 3 * c.n + 3);
  }
}
