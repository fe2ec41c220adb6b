// The app's own origin as the desktop window recognises it: only addresses on skarvel://localhost
// itself are the app's (they alone get the bridge and stay in the view).
#include <gtest/gtest.h>

#include "shell/gtk/asset_scheme.hpp"

using namespace sk;

TEST(AppOrigin, OnlyPathsOnTheAppsOwnOriginAreTheApps) {
  const std::pair<const char*, bool> cases[] = {
      {"skarvel://localhost/", true},
      {"skarvel://localhost/index.html", true},
      {"skarvel://localhost/assets/a.js?x=1#y", true},
      {"skarvel://localhost", false},  // no path
      {"skarvel://localhost.example/", false},
      {"skarvel://localhost:8080/", false},
      {"skarvel://localhost@evil/", false},
      {"skarvel://other/", false},
      {"http://localhost/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& [uri, app] : cases) EXPECT_EQ(is_app_uri(uri), app) << uri;
  EXPECT_FALSE(is_app_uri(nullptr));
}
