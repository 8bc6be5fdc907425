// The control handler's answers and the dispatcher's failure outside the service control manager.
#include "platform/service_control.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ServiceControl, AnswersEachControlCode) {
  const struct {
    std::uint32_t control;
    std::uint32_t answer;
    bool stops;
  } cases[] = {
      {1, 0, true},        // Stop
      {5, 0, true},        // Shutdown
      {4, 0, false},       // Interrogate
      {0x0F, 120, false},  // Preshutdown
      {2, 120, false},     // Pause
      {3, 120, false},     // Continue
      {6, 120, false},     // parameter change
      {0x0D, 120, false},  // power event
      {0x0E, 120, false},  // session change
      {0x10, 120, false},  // time change
      {0, 120, false},    {0xFFFFFFFF, 120, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    int stops = 0;
    EXPECT_EQ(platform::detail::answer_service_control(c.control, [&] { ++stops; }), c.answer);
    EXPECT_EQ(stops, c.stops ? 1 : 0);
  }
}

TEST(ServiceControl, TheDispatcherFailsWithItsCodeOutsideTheServiceControlManager) {
  // A test program is started from a console, as the service is when it runs in console mode:
  // the code, not the words of the system's message, tells the two starts apart.
  bool ran = false;
  const auto error = platform::run_service_dispatcher("ZeltoCOMServiceTest", [&] { ran = true; });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code, platform::kErrorFailedServiceControllerConnect);
  EXPECT_NE(error->description.find("1063"), std::string::npos);
  EXPECT_FALSE(ran);
}

}  // namespace
