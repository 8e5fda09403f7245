/*
 * Checks that RoutePath fills each {} in a route with one percent-escaped identifier: "/" and
 * space become %2F and %20, while the dot in v1.2 stays. It refuses "", "." and "..", which would
 * change the route, and any number of identifiers that differs from the number of {}.
 */
#include "workerhttp/request/route_path.h"

#include <gtest/gtest.h>

namespace workerhttp {
namespace {

TEST(RoutePathTest, EscapesEachIdentifierAsOneSegment) {
  EXPECT_EQ(RoutePath("/worker/sessions/{}/events", {"s1"}).value(), "/worker/sessions/s1/events");
  EXPECT_EQ(RoutePath("/worker/sessions/{}/turn-boundaries/{}", {"a/b", "c d"}).value(),
            "/worker/sessions/a%2Fb/turn-boundaries/c%20d");
  EXPECT_EQ(RoutePath("/worker/poll", {}).value(), "/worker/poll");
  EXPECT_EQ(RoutePath("/x/{}", {"v1.2"}).value(), "/x/v1.2");
}

TEST(RoutePathTest, RefusesIdentifiersThatWouldNameAnotherRoute) {
  for (const char* id : {"", ".", ".."}) {
    SCOPED_TRACE(id);
    auto path = RoutePath("/worker/session-executions/{}/finish", {id});
    ASSERT_FALSE(path.has_value());
    EXPECT_NE(path.error().message().find("invalid URL path segment"), std::string::npos);
  }
}

TEST(RoutePathTest, RefusesAMismatchedCount) {
  EXPECT_FALSE(RoutePath("/a/{}/b/{}", {"x"}).has_value());
  EXPECT_FALSE(RoutePath("/a/{}", {"x", "y"}).has_value());
}

}  // namespace
}  // namespace workerhttp
