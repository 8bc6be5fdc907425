// The driver registry (order, replacement in place, exact lookup) and the
// identity of the three built-in drivers.
#include "serial_core/drivers/driver_registry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "serial_core/drivers/cas/cas_legacy.hpp"
#include "serial_core/drivers/cas/cas_protocol.hpp"
#include "serial_core/drivers/ricelake/iq355.hpp"

namespace {

using serial_core::DriverRegistry;
using serial_core::ScaleDriverPtr;
using serial_core::SerialConfig;

std::vector<std::string> ids(const std::vector<ScaleDriverPtr>& drivers) {
  std::vector<std::string> out;
  for (const auto& d : drivers) out.push_back(d->id());
  return out;
}

/// A second Rice Lake driver under the same id, to tell it apart after replacement.
ScaleDriverPtr another_rice_lake() {
  using serial_core::RiceLakeIq355Driver;
  return std::make_shared<const serial_core::ScaleDriver>(
      RiceLakeIq355Driver::info(), &RiceLakeIq355Driver::parse_frame, &RiceLakeIq355Driver::sniff);
}

TEST(DriverRegistry, HoldsTheBuiltInsInOrder) {
  // A default-constructed registry must start with the same three built-ins, in the same order, as
  // the shared global instance.
  const std::vector<std::string> expected = {"cas.legacy", "ricelake.iq355", "keli.d2008"};
  EXPECT_EQ(ids(DriverRegistry::global().all()), expected);
  EXPECT_EQ(ids(DriverRegistry().all()), expected);
}

TEST(DriverRegistry, GetMatchesTheIdExactly) {
  const auto& registry = DriverRegistry::global();
  // Each row pairs an id with whether lookup must find it. Case changes, a trailing space, a
  // prefix, the empty string and a trailing NUL must all miss. The explicit length of 11 keeps the
  // NUL inside the std::string, since the C-string constructor would stop at it and give the exact
  // id.
  const std::pair<std::string, bool> rows[] = {
      {"cas.legacy", true},
      {"ricelake.iq355", true},
      {"keli.d2008", true},
      {"CAS.LEGACY", false},
      {"cas.legacy ", false},
      {"cas", false},
      {"", false},
      {std::string("cas.legacy\0", 11), false},
  };
  for (const auto& [id, found] : rows) {
    SCOPED_TRACE(testing::PrintToString(id));
    const auto driver = registry.get(id);
    // ASSERT ends this row on a mismatch, so a null driver is never dereferenced on the next line.
    ASSERT_EQ(driver != nullptr, found);
    if (found) {
      EXPECT_EQ(driver->id(), id);
    }
  }
}

TEST(DriverRegistry, RegisteringAKnownIdReplacesInPlace) {
  DriverRegistry registry;
  // The pointers are copied before replacement so that the untouched slots can be checked
  // afterwards to hold the very same driver objects.
  const auto before = registry.all();
  const ScaleDriverPtr replacement = another_rice_lake();
  // The replacement shares the second built-in's id, so it must take slot 1 rather than be
  // appended. Only pointer identity tells it apart from the original, because its info and
  // functions are the same.
  registry.register_driver(replacement);

  const auto after = registry.all();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1], replacement);
  EXPECT_EQ(after[2], before[2]);
  EXPECT_EQ(registry.get("ricelake.iq355"), replacement);

  // A new id is appended; the global registry is untouched by all of this.
  serial_core::DriverInfo other_info = serial_core::CasLegacyDriver::info();
  // Only the id is changed from a copied built-in info, so this driver differs from every
  // registered one by id alone and must land at the end.
  other_info.id = "other.driver";
  const ScaleDriverPtr other = std::make_shared<const serial_core::ScaleDriver>(
      other_info, &serial_core::CasProtocol::parse_bytes, &serial_core::CasLegacyDriver::sniff);
  registry.register_driver(other);
  EXPECT_EQ(ids(registry.all()),
            (std::vector<std::string>{"cas.legacy", "ricelake.iq355", "keli.d2008", "other.driver"}));
  EXPECT_EQ(registry.get("other.driver"), other);
  // The local registry is a separate instance, so its additions must not reach the global one,
  // which still holds 3.
  EXPECT_EQ(DriverRegistry::global().all().size(), 3u);
}

TEST(DriverRegistry, ConcurrentUseSeesOneConsistentRegistry) {
  DriverRegistry registry;
  std::vector<std::thread> threads;
  std::vector<DriverRegistry*> seen(8);
  for (int t = 0; t < 8; ++t) {
    // Even threads keep re-registering a same-id driver while odd threads read. Because
    // replacement is in place, a reader must never see a size other than 3 or a missing id. Each
    // thread also records the global instance's address, which must be one object for all of them.
    threads.emplace_back([&, t] {
      seen[t] = &DriverRegistry::global();
      for (int i = 0; i < 200; ++i) {
        if (t % 2 == 0) {
          registry.register_driver(another_rice_lake());
        } else {
          EXPECT_NE(registry.get("keli.d2008"), nullptr);
          EXPECT_EQ(registry.all().size(), 3u);
        }
      }
    });
  }
  // The joins must come before `seen` is read, because the workers write into it through the
  // reference capture.
  for (auto& thread : threads) thread.join();
  for (auto* r : seen) EXPECT_EQ(r, &DriverRegistry::global());
  // After 400 in-place replacements the ids and their order are unchanged.
  EXPECT_EQ(ids(registry.all()), (std::vector<std::string>{"cas.legacy", "ricelake.iq355", "keli.d2008"}));
}

TEST(BuiltInDrivers, Identity) {
  struct Row {
    std::string id, name, vendor;
    std::vector<SerialConfig> configs;
    std::uint32_t period;
    std::optional<std::uint8_t> delimiter;
  };
  const Row rows[] = {
      {"cas.legacy",
       "CAS family (legacy combined parser)",
       "CAS",
       {{9600, 8, serial_core::Parity::None, serial_core::StopBits::One},
        {9600, 8, serial_core::Parity::Even, serial_core::StopBits::One},
        {9600, 8, serial_core::Parity::Odd, serial_core::StopBits::One},
        {9600, 8, serial_core::Parity::None, serial_core::StopBits::Two},
        {9600, 7, serial_core::Parity::Even, serial_core::StopBits::One},
        {9600, 7, serial_core::Parity::Odd, serial_core::StopBits::One},
        {9600, 7, serial_core::Parity::None, serial_core::StopBits::One}},
       500,
       std::nullopt},
      {"ricelake.iq355",
       "Rice Lake IQ+355",
       "RICE LAKE",
       {{9600, 8, serial_core::Parity::None, serial_core::StopBits::One},
        {9600, 8, serial_core::Parity::Even, serial_core::StopBits::One},
        {19200, 8, serial_core::Parity::None, serial_core::StopBits::One}},
       100,
       std::nullopt},
      {"keli.d2008",
       "Keli D2008 (classic continuous)",
       "KELI",
       {{600, 8, serial_core::Parity::None, serial_core::StopBits::One},
        {1200, 8, serial_core::Parity::None, serial_core::StopBits::One},
        {2400, 8, serial_core::Parity::None, serial_core::StopBits::One},
        {4800, 8, serial_core::Parity::None, serial_core::StopBits::One},
        {9600, 8, serial_core::Parity::None, serial_core::StopBits::One}},
       200,
       std::uint8_t('=')},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    const auto driver = DriverRegistry::global().get(row.id);
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->name(), row.name);
    EXPECT_EQ(driver->vendor(), row.vendor);
    // The candidate configs are compared as a whole vector, so their order matters as well as
    // their content.
    EXPECT_EQ(driver->candidate_configs(), row.configs);
    EXPECT_EQ(driver->expected_frame_period_ms(), std::chrono::milliseconds(row.period));
    // Only the third built-in reports a delimiter byte, '='. The other two report none.
    EXPECT_EQ(driver->frame_delimiter(), row.delimiter);
  }
  // A default SerialConfig must equal 9600 baud, 8 data bits, no parity and one stop bit, which is
  // the first candidate of the first two built-ins.
  EXPECT_EQ(SerialConfig{}, (SerialConfig{9600, 8, serial_core::Parity::None, serial_core::StopBits::One}));
}

}  // namespace
