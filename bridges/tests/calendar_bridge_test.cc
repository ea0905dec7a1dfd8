// The calendar bridge over an in-memory calendar store: the checks in their order, field and
// alarm handling, save errors, and replies that always stay whole JSON within the buffer.

#include "bridges/calbridge/calendar_bridge.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/macos/paths.h"

namespace zelkor::bridges {
namespace {

namespace m = macos;
using nlohmann::json;

class FakeEvent : public m::CalendarEvent {
 public:
  void SetCalendar(const std::string& c) override { calendar = c; }
  void SetTitle(const std::string& t) override { title = t; }
  void SetNotes(const std::string& n) override { notes = n; }
  void SetStartDate(m::PlatformDate d) override { start = d.seconds_since_1970; }
  void SetEndDate(m::PlatformDate d) override { end = d.seconds_since_1970; }
  void SetUrl(std::optional<std::string> u) override { url = std::move(u); }
  void SetAlarms(std::vector<double> offsets) override { alarms = std::move(offsets); }
  void AddAlarm(double offset) override { alarms.push_back(offset); }
  std::optional<std::string> EventIdentifier() const override { return event_id; }
  std::optional<std::string> CalendarItemIdentifier() const override { return item_id; }

  std::string calendar, title, notes;
  double start = 0, end = 0;
  std::optional<std::string> url;
  std::vector<double> alarms;
  std::optional<std::string> event_id, item_id;
};

class FakeStore : public m::CalendarStore {
 public:
  void RequestFullAccessToEvents(AccessCompletion completion) override { completion(true, std::nullopt); }
  std::optional<std::string> DefaultCalendarForNewEvents() override { return default_calendar; }
  std::shared_ptr<m::CalendarEvent> EventWithIdentifier(const std::string& id) override {
    auto it = events.find(id);
    return it == events.end() ? nullptr : it->second;
  }
  std::shared_ptr<m::CalendarEvent> NewEvent() override {
    created = std::make_shared<FakeEvent>();
    return created;
  }
  bool SaveEvent(m::CalendarEvent& event, std::optional<m::PlatformError>* error) override {
    if (fail_with) return *error = fail_with, false;
    if (&event == created.get() && !created->event_id && !created->item_id) {
      const std::string id = "event-" + std::to_string(events.size() + 1);
      if (give_event_id) created->event_id = id;
      if (give_item_id) created->item_id = id;
      if (give_event_id || give_item_id) events[id] = created;
    }
    return true;
  }
  bool RemoveEvent(m::CalendarEvent& event, std::optional<m::PlatformError>* error) override {
    if (fail_with) return *error = fail_with, false;
    std::erase_if(events, [&](const auto& e) { return e.second.get() == &event; });
    return true;
  }

  std::optional<std::string> default_calendar = "Home";
  std::map<std::string, std::shared_ptr<FakeEvent>> events;
  std::shared_ptr<FakeEvent> created;
  std::optional<m::PlatformError> fail_with;  // a failing save: std::nullopt inside means no error object
  bool give_event_id = true, give_item_id = false;
};

class FakePlatform : public m::CalendarPlatform {
 public:
  int64_t AuthorizationStatusForEvents() override { return status; }
  std::unique_ptr<m::CalendarStore> CreateStore() override {
    ++stores_created;
    auto store = std::make_unique<FakeStore>();
    this->store = store.get();
    return store;
  }
  int64_t status = m::calendar_authorization::kFullAccess;
  int stores_created = 0;
  FakeStore* store = nullptr;
};

class CalendarBridgeTest : public ::testing::Test {
 protected:
  json Add(const char* title = "Standup", double start = 1000, double end = 2000, int alarm = 0,
           const std::string& url = "") {
    return json::parse(bridge_.AddEvent(title, "notes", start, end, alarm, url));
  }
  FakeStore& Store() {
    bridge_.RemoveEvent("no-such-event");  // makes sure the store exists
    return *platform_.store;
  }
  FakeEvent& Event(const std::string& id) { return *Store().events.at(id); }

  FakePlatform platform_;
  std::vector<std::string> log_;
  std::vector<std::function<void()>> main_queue_;
  CalendarBridge bridge_{platform_, [this](std::function<void()> b) { main_queue_.push_back(std::move(b)); },
                         [this](const std::string& line) { log_.push_back(line); }};
};

json Failure(const std::string& code, const std::string& message) {
  return {{"ok", false}, {"code", code}, {"message", message}};
}

TEST_F(CalendarBridgeTest, ChecksRunInOrder) {
  struct Case {
    int64_t status;
    std::function<const char*(CalendarBridge&)> call;
    json expected;
  };
  namespace a = m::calendar_authorization;
  const Case cases[] = {
      // Adding: permission, then the time range (before the title), then the title.
      {a::kDenied, [](auto& b) { return b.AddEvent("", "", 0, 0, 0, ""); },
       Failure("permission_denied", "Calendar access is not granted.")},
      {a::kRestricted, [](auto& b) { return b.AddEvent("t", "", 1, 2, 0, ""); },
       Failure("permission_denied", "Calendar access is not granted.")},
      {a::kWriteOnly, [](auto& b) { return b.AddEvent("", "", 0, 2, 0, ""); },
       Failure("invalid_args", "Invalid event time range.")},
      {a::kFullAccess, [](auto& b) { return b.AddEvent("t", "", -5, 2, 0, ""); },
       Failure("invalid_args", "Invalid event time range.")},
      {a::kFullAccess, [](auto& b) { return b.AddEvent("t", "", 5, 5, 0, ""); },
       Failure("invalid_args", "Invalid event time range.")},
      {a::kFullAccess, [](auto& b) { return b.AddEvent("", "", 5, 6, 0, ""); },
       Failure("invalid_args", "Event title is empty.")},
      // Updating and removing need full access; write-only is not enough.
      {a::kWriteOnly, [](auto& b) { return b.UpdateEvent("", "", "", 0, 0, 0, ""); },
       Failure("permission_denied", "Full calendar access is required to update a reminder.")},
      {a::kFullAccess, [](auto& b) { return b.UpdateEvent("", "", "", 0, 0, 0, ""); },
       Failure("invalid_args", "Event identifier is empty.")},
      {a::kFullAccess, [](auto& b) { return b.UpdateEvent("x", "", "", 2, 1, 0, ""); },
       Failure("invalid_args", "Invalid event time range.")},
      {a::kFullAccess, [](auto& b) { return b.UpdateEvent("x", "", "", 1, 2, 0, ""); },
       Failure("not_found", "Calendar event was not found.")},
      {a::kWriteOnly, [](auto& b) { return b.RemoveEvent(""); },
       Failure("permission_denied", "Full calendar access is required to remove a reminder.")},
      {a::kFullAccess, [](auto& b) { return b.RemoveEvent(""); }, Failure("invalid_args", "Event identifier is empty.")},
      {a::kFullAccess, [](auto& b) { return b.RemoveEvent("x"); }, json{{"ok", true}, {"removed", false}}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    platform_.status = cases[i].status;
    EXPECT_EQ(json::parse(cases[i].call(bridge_)), cases[i].expected) << "case " << i;
  }
}

TEST_F(CalendarBridgeTest, WriteOnlyCanAddButNotChange) {
  platform_.status = m::calendar_authorization::kWriteOnly;
  EXPECT_EQ(Add(), (json{{"ok", true}, {"eventID", "event-1"}}));
  EXPECT_EQ(json::parse(bridge_.RemoveEvent("event-1"))["code"], "permission_denied");
  platform_.status = m::calendar_authorization::kFullAccess;
  EXPECT_EQ(json::parse(bridge_.RemoveEvent("event-1")), (json{{"ok", true}, {"removed", true}}));
  EXPECT_TRUE(Store().events.empty());
}

TEST_F(CalendarBridgeTest, FieldsAlarmsAndLinks) {
  ASSERT_EQ(Add("Review", 1'700'000'000'500, 1'700'000'003'600'000, -900, "https://example.org/a?b=1#c")["ok"], true);
  FakeEvent& e = Event("event-1");
  EXPECT_EQ(e.calendar, "Home");
  EXPECT_EQ(e.title, "Review");
  EXPECT_EQ(e.notes, "notes");
  EXPECT_DOUBLE_EQ(e.start, 1'700'000'000.5);
  EXPECT_EQ(e.alarms, std::vector<double>{-900});
  EXPECT_EQ(e.url, "https://example.org/a?b=1#c");

  // Another offset replaces the alarm; 0 removes it; an empty title and url are stored as such.
  EXPECT_EQ(json::parse(bridge_.UpdateEvent("event-1", "Review", "", 1, 2, 300, "not a url")),
            (json{{"ok", true}, {"eventID", "event-1"}}));
  EXPECT_EQ(e.alarms, std::vector<double>{300});
  EXPECT_FALSE(e.url);  // does not parse: no link
  bridge_.UpdateEvent("event-1", "", "", 1, 2, 0, "zelkor://asset/1");
  EXPECT_TRUE(e.alarms.empty());
  EXPECT_EQ(e.title, "");
  EXPECT_EQ(e.url, "zelkor://asset/1");
  bridge_.UpdateEvent("event-1", "", "", 1, 2, 0, "");
  EXPECT_FALSE(e.url);
  EXPECT_EQ(e.calendar, "Home");
}

TEST_F(CalendarBridgeTest, IdentifiersAndCalendars) {
  Store().default_calendar.reset();
  EXPECT_EQ(Add(), Failure("no_calendar", "No writable calendar is available."));
  Store().default_calendar = "Work";
  Store().give_event_id = false;
  EXPECT_EQ(Add(), Failure("failed", "Calendar did not return an event identifier."));
  Store().give_item_id = true;
  EXPECT_EQ(Add()["eventID"], "event-1");  // the calendar item identifier stands in
}

TEST_F(CalendarBridgeTest, SaveErrorsAreMapped) {
  struct Case {
    std::optional<m::PlatformError> error;
    json expected;
  };
  const std::string domain = m::kCalendarErrorDomain;
  const Case cases[] = {
      {m::PlatformError{domain, 29, "Not authorized.", {}, {}}, Failure("permission_denied", "Not authorized.")},
      {m::PlatformError{domain, 1, "No calendar.", {}, {}}, Failure("no_calendar", "No calendar.")},
      {m::PlatformError{domain, 6, "Read only.", {}, {}}, Failure("no_calendar", "Read only.")},
      {m::PlatformError{domain, 22, "No events.", {}, {}}, Failure("no_calendar", "No events.")},
      {m::PlatformError{domain, 3, std::nullopt, {}, {}}, Failure("failed", "Failed to save the calendar event.")},
      {m::PlatformError{"OtherDomain", 29, "Elsewhere.", {}, {}}, Failure("failed", "Elsewhere.")},
      {m::PlatformError{}, Failure("failed", "Failed to save the calendar event.")},
  };
  for (const auto& c : cases) {
    Store().fail_with = c.error;
    EXPECT_EQ(Add(), c.expected) << c.expected.dump();
  }
}

TEST_F(CalendarBridgeTest, RepliesShareOneBuffer) {
  const char* first = bridge_.RemoveEvent("");
  const std::string first_text = first;
  const char* second = bridge_.RemoveEvent("missing");
  EXPECT_EQ(first, second);
  EXPECT_NE(std::string(first), first_text);
}

TEST_F(CalendarBridgeTest, StoreIsCreatedOnceAndOnlyWhenUsed) {
  bridge_.AuthorizationStatus();
  EXPECT_EQ(platform_.stores_created, 0);
  Add();
  Add();
  bridge_.RequestAccess();
  ASSERT_EQ(main_queue_.size(), 1u);
  EXPECT_TRUE(log_.empty());  // nothing happens until the main queue runs the request
  main_queue_[0]();
  EXPECT_EQ(platform_.stores_created, 1);
  EXPECT_EQ(log_, (std::vector<std::string>{"[calendar] requesting full access",
                                            "[calendar] access callback granted=1 error=(null)"}));
}

TEST_F(CalendarBridgeTest, LongMessagesAreCutOnACharacterBoundary) {
  std::string long_message;
  for (int i = 0; i < 5000; ++i) long_message += "é\"";  // 3 bytes, 4 once escaped
  Store().fail_with = m::PlatformError{"D", 1, long_message, {}, {}};
  const char* raw = bridge_.AddEvent("t", "", 1, 2, 0, "");
  EXPECT_LE(strlen(raw), 8191u);
  EXPECT_GT(strlen(raw), 8186u);  // cut no more than needed
  const json parsed = json::parse(raw);
  const std::string message = parsed["message"];
  EXPECT_TRUE(m::IsValidUtf8(message));
  EXPECT_EQ(long_message.compare(0, message.size(), message), 0);
  EXPECT_EQ(parsed["code"], "failed");
}

TEST(WriteReplyTest, FitsOrFallsBack) {
  char buffer[64];
  WriteReply({{"ok", true}, {"removed", false}}, buffer, sizeof buffer);
  EXPECT_STREQ(buffer, R"({"ok":true,"removed":false})");
  // Nothing to shorten: the fixed failure reply (which fits the real buffer) instead of cut JSON.
  char big[128];
  WriteReply({{"ok", true}, {"eventID", std::string(200, 'x')}}, big, sizeof big);
  EXPECT_STREQ(big, R"({"ok":false,"code":"failed","message":"Failed to encode calendar result"})");
  WriteReply({{"ok", false}, {"code", "failed"}, {"message", "bad \xff byte"}}, big, sizeof big);
  EXPECT_STREQ(big, R"({"ok":false,"code":"failed","message":"Failed to encode calendar result"})");
}

TEST(ParseUrlTest, AcceptsOnlyWellFormedUrls) {
  for (const char* good : {"https://example.org/x?y=1#z", "mailto:a@b.c", "zelkor://asset/7", "file:///a%20b"}) {
    EXPECT_TRUE(ParseUrl(good)) << good;
  }
  for (const char* bad : {"no scheme", "has space://x", "https://a b", "https://x/%zz", "://x", "https://ü", "a:#b#c"}) {
    EXPECT_FALSE(ParseUrl(bad)) << bad;
  }
}

}  // namespace
}  // namespace zelkor::bridges
