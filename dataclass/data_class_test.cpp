#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "dataclass/test_data_class.h"
#include "platform/clock.h"
#include "protocol/registration.h"
#include "session/session_test_peer.h"
#include "zelvo/analytics/DataClass.h"

namespace {

using Peer = AnalyticsSessionTestPeer;
using Zelvo::Analytics::DataClass::DataClassFieldInfo;
using Zelvo::Analytics::DataClass::Field;
using Zelvo::Analytics::DataClass::TestDataClass;
using Zelvo::Analytics::Platform::FixedClock;
using Zelvo::Analytics::Platform::ScopedClockOverride;

constexpr std::int64_t kNow = 1706723102;

// Deleting a data class through a BaseDataClass pointer does not compile (the destructor is
// protected and, to keep the virtual table as it is, not virtual); a derived class is
// destroyed as usual.
using Zelvo::Analytics::DataClass::BaseDataClass;
static_assert(!std::is_destructible<BaseDataClass>::value);
static_assert(!std::has_virtual_destructor<BaseDataClass>::value);
static_assert(std::is_destructible<TestDataClass>::value);

class DataClassTest : public ::testing::Test {
 protected:
  FixedClock clock_{kNow};
  ScopedClockOverride pin_{&clock_};
};

TEST_F(DataClassTest, FieldInfoValueOperations) {
  DataClassFieldInfo empty;
  EXPECT_TRUE(empty.name.empty() && empty.id.empty() && empty.type.empty() &&
              empty.nullable.empty());
  EXPECT_EQ(empty.reservedValue, 0);

  DataClassFieldInfo field = Field(L"a-long-enough-identifier-text", L"string(40)", L"false",
                                   L"A long enough display name");
  field.reservedValue = 7;
  DataClassFieldInfo copy(field);
  EXPECT_EQ(copy.id, field.id);
  EXPECT_EQ(copy.reservedValue, 7);

  DataClassFieldInfo moved(std::move(copy));
  EXPECT_EQ(moved.name, L"A long enough display name");
  EXPECT_TRUE(copy.name.empty() && copy.id.empty() && copy.type.empty() && copy.nullable.empty());
  EXPECT_EQ(copy.reservedValue, 7);

  DataClassFieldInfo assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.type, L"string(40)");
  EXPECT_TRUE(moved.type.empty());
  assigned = *&assigned;
  EXPECT_EQ(assigned.nullable, L"false");
}

TEST_F(DataClassTest, CreationTimeIsTheClockAtConstructionAndTravelsWithCopies) {
  TestDataClass first(L"a long enough data class name", L"dc", L"1");
  EXPECT_EQ(first.creationTime, kNow);
  clock_.Set(kNow + 100);
  TestDataClass copy(first);
  EXPECT_EQ(copy.creationTime, kNow);
  TestDataClass fresh(L"N", L"dc", L"1");
  EXPECT_EQ(fresh.creationTime, kNow + 100);
  fresh = first;
  EXPECT_EQ(fresh.creationTime, kNow);

  TestDataClass moved(std::move(copy));
  EXPECT_EQ(moved.name, L"a long enough data class name");
  EXPECT_EQ(moved.creationTime, kNow);
  EXPECT_TRUE(copy.name.empty() && copy.id.empty() && copy.version.empty());
}

TEST_F(DataClassTest, RegistrationDocument) {
  AnalyticsSession session(L"Foo", L"1.0", L"", L"");
  TestDataClass dataClass(L"Clicks", L"ui.click", L"3",
                          {Field(L"button", L"string(40)", L"false", L"Button"),
                           Field(L"count", L"integer", L"False", L"Count \"n\"")});
  dataClass.creationTime = 0;  // never part of the document
  EXPECT_EQ(
      Peer::RegistrationDocument(session, &dataClass),
      L"{\"name\":\"Clicks\",\"id\":\"ui.click\",\"version\":\"3\",\"fields\":["
      L"{\"id\":\"button\",\"name\":\"Button\",\"nullable\":\"false\",\"type\":\"string(40)\"},"
      L"{\"id\":\"count\",\"name\":\"Count \\\"n\\\"\",\"nullable\":\"False\","
      L"\"type\":\"integer\"}]}");
  EXPECT_EQ(dataClass.getFieldsCalls, 1);

  TestDataClass bare(L"", L"", L"");
  EXPECT_EQ(Peer::RegistrationDocument(session, &bare),
            L"{\"name\":\"\",\"id\":\"\",\"version\":\"\",\"fields\":[]}");
}

}  // namespace
