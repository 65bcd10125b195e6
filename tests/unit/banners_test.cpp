// The closed service banners: a banner is known by its service, its kind and its plan, so it
// stays closed across runs and comes back once the service is renewed or its plan changes.
#include <gtest/gtest.h>

#include "banners.h"
#include "test_support.h"

namespace kestro {
namespace {

Json finished(const char* expires, std::optional<double> total, std::optional<double> gb = std::nullopt) {
  Json j{{"id", 501}, {"status", "finished"}, {"expires_at", expires}};
  if (total) j["total_gb"] = *total;
  if (gb) j["gb"] = *gb;
  return j;
}

}  // namespace

TEST(Banners, AClosedBannerStaysClosedUntilTheServiceIsRenewedOrItsPlanChanges) {
  test::FreshData data;
  Banners banners({.prefs = data.prefs()});
  test::run(banners.load());
  const Json service = finished("2027-01-01T00:00:00Z", 50);
  EXPECT_FALSE(banners.closed(service, true));
  banners.close(service, true);
  EXPECT_TRUE(banners.closed(service, true));
  EXPECT_FALSE(banners.closed(service, false));  // the running-low banner is another one
  test::letTrafficFlow(50);

  // The next run reads them at its start.
  Banners next({.prefs = data.prefs()});
  test::run(next.load());
  EXPECT_TRUE(next.closed(service, true));
  EXPECT_EQ(data.prefs().get(keys::closedBanners), QStringList{QStringLiteral("501|f|2027-01-01T00:00:00Z|50.0")});
  // Renewed (a new end) or a new plan: shown again.
  EXPECT_FALSE(next.closed(finished("2027-04-01T00:00:00Z", 50), true));
  EXPECT_FALSE(next.closed(finished("2027-01-01T00:00:00Z", 100), true));
  // Older answers carry `gb` in place of `total_gb`.
  next.close(finished("2027-01-01T00:00:00Z", std::nullopt, 20), true);
  EXPECT_TRUE(next.closed(finished("2027-01-01T00:00:00Z", std::nullopt, 20), true));
  EXPECT_EQ(Banners::_key(finished("2027-01-01T00:00:00Z", std::nullopt), false), QStringLiteral("501|l|2027-01-01T00:00:00Z|null"));
}

}  // namespace kestro
