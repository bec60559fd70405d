/*
 * Checks a request by itself, with no router started: how it is made, completed, unpacked, copied
 * from and freed. The tests build one through make_request(), complete it once or several times
 * and read back its code, text and payload; the rule behind most of them is that the first code
 * other than 0 stays. Code 0 stands for pending throughout. The later tests turn to memory, where
 * it matters which thread frees a request and what that thread makes next.
 */
#include <google/protobuf/wrappers.pb.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "router/future_result_impl.h"
#include "router/request_impl.h"
#include "router_test_support.h"

namespace qorv::router::test {
namespace {

// make_request() returns the interface, while the tests also need members of request_impl. The
// cast is unchecked and relies on make_request() building that class.
std::shared_ptr<request_impl> make_get(const std::string& path) {
  return std::static_pointer_cast<request_impl>(make_request(nullptr, make_message(protocol::Message::GET, path), nullptr));
}

// Peeking does not use an id up: a gets first, b on the other thread first + 1, c first + 2. The
// join fixes that order, and no other request may be made in between.
TEST(request, ids_rise_by_one_per_request_on_any_thread) {
  const int64_t first = request_impl::peek_next_id();
  auto a = make_get("/a");
  std::thread t([] { make_get("/b"); });
  t.join();
  auto c = make_get("/c");
  EXPECT_EQ(a->id(), first);
  EXPECT_EQ(c->id(), first + 2);
}

TEST(request, to_string_names_id_verb_and_path) {
  auto r = make_get("/routes");
  EXPECT_EQ(r->to_string(), "[" + std::to_string(r->id()) + " - GET /routes]");
  protocol::Message odd;
  // A number without a verb name stays in the message as it is. Its name comes out empty, which
  // leaves two spaces between the dash and the path.
  odd.set_verb(static_cast<protocol::Message::Verb>(42));
  odd.set_path("/x");
  auto o = make_request(nullptr, odd, nullptr);
  EXPECT_EQ(o->to_string(), "[" + std::to_string(o->id()) + " -  /x]");
}

// The overload that takes a path makes a SET message itself; a parent id of 0 means no parent.
TEST(request, path_request_is_a_set_without_parent) {
  auto r = make_request("start:router", nullptr, nullptr);
  EXPECT_TRUE(r->is_set());
  EXPECT_EQ(r->path(), "start:router");
  EXPECT_EQ(r->parent_id(), 0u);
  EXPECT_FALSE(r->handler());
}

// Each row plays its steps on a new request and then compares what the request has kept. A final
// code of 0 means that it is still pending.
TEST(request, completion_rules) {
  struct step {
    int32_t code;
    std::string what;
  };
  struct row {
    const char* name;
    std::vector<step> steps;
    int32_t final_code;
    std::string final_what;
    const char* log;  // a line that must appear, or empty
  };
  // Codes appear in the log as 32-bit two's complement in hexadecimal: -3 is written 0xfffffffd
  // and -9 as fffffff7.
  const row rows[] = {
      {"complete without arguments", {{1, ""}}, 1, "", ""},
      {"second completion keeps the first", {{-3, "first"}, {-8, "second"}}, -3, "first", "has completed already (code 0xfffffffd)"},
      {"cancel after completion is silent", {{1, ""}, {-4, "late"}}, 1, "", ""},
      {"code 0 leaves it pending", {{0, "nothing"}}, 0, "", "Cannot complete with code INVALID!"},
      {"cancelled ignores later completion", {{-4, "gone"}, {1, ""}}, -4, "gone", "Router::completing cancelled request"},
      {"failure is logged", {{-9, "far"}}, -9, "far", "failed with fffffff7: far"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Made anew for each row, before the request, so that a line logged for one row cannot satisfy
    // the check of another.
    log_capture log;
    auto r = make_get("/p");
    // The status returned is completed even for a step that changes nothing, such as -8 after -3
    // or code 0.
    for (const auto& s : row.steps) EXPECT_EQ(r->complete_with_error(s.code, s.what), request::completed);
    EXPECT_EQ(r->result_code(), row.final_code);
    EXPECT_EQ(r->result_what(), row.final_what);
    EXPECT_EQ(r->is_completed(), row.final_code != 0);
    if (*row.log) {
      EXPECT_TRUE(log.contains(row.log));
    }
    // The row is picked by its name, so this string and the one in the table must stay the same.
    if (std::string(row.name) == "cancel after completion is silent") {
      EXPECT_FALSE(log.contains("has completed already"));
    }
  }
}

// The payload follows the same rule as the code: the 2 of the second completion is dropped and 1
// is read back.
TEST(request, first_payload_stays_after_a_second_completion) {
  auto r = make_get("/p");
  google::protobuf::Int32Value one, two, out;
  one.set_value(1);
  two.set_value(2);
  r->complete(one);
  r->complete(two);
  ASSERT_TRUE(r->unpack_payload(out));
  EXPECT_EQ(out.value(), 1);
}

// A reply without a result gives no code to complete with, so the request stays open although the
// call returns completed. The same request can then still take NOT_FOUND, -12, from the next
// reply.
TEST(request, complete_from_reply_without_result_stays_pending) {
  auto r = make_get("/p");
  protocol::Message reply;
  EXPECT_EQ(r->complete_from(reply), request::completed);
  EXPECT_FALSE(r->is_completed());
  reply.mutable_result()->set_code(protocol::Result::NOT_FOUND);
  reply.mutable_result()->set_what("none");
  r->complete_from(reply);
  EXPECT_EQ(r->result_code(), -12);
  EXPECT_EQ(r->result_what(), "none");
}

TEST(request, complete_from_other_request_copies_payload_code_and_text) {
  auto answer = make_get("/a");
  google::protobuf::StringValue text;
  text.set_value("hello");
  answer->complete(text);
  auto r = make_get("/p");
  r->complete_from(answer);
  EXPECT_TRUE(r->succeeded());
  google::protobuf::StringValue out;
  ASSERT_TRUE(r->unpack_payload(out));
  EXPECT_EQ(out.value(), "hello");
}

// The status tells the queue what the handler did and does not depend on the request's state.
TEST(request, defer_and_detach_return_their_status_even_when_completed) {
  auto r = make_get("/p");
  r->complete();
  EXPECT_EQ(r->defer(), request::deferred);
  EXPECT_EQ(r->detach(), request::detached);
}

// Unpacking can fail for two reasons, and the throwing form names them apart: a payload of another
// type, and a result that is a failure. A pending request still unpacks, which is how a handler
// reads its input; after code -3 even the right type is refused.
TEST(request, unpack_refuses_wrong_type_and_failed_results) {
  auto r = make_get("/p");
  google::protobuf::Int32Value v;
  v.set_value(5);
  protocol::Message m = make_message(protocol::Message::SET, "/p");
  m.mutable_payload()->PackFrom(v);
  auto typed = make_request(nullptr, m, nullptr);
  google::protobuf::StringValue wrong;
  google::protobuf::Int32Value right;
  EXPECT_FALSE(typed->unpack_payload(wrong));
  EXPECT_TRUE(typed->unpack_payload(right));
  try {
    typed->unpack_payload_or_throw(wrong);
    FAIL() << "no throw";
  } catch (const request_unpack_exception& e) {
    EXPECT_STREQ(e.what(), "Wrong payload format!");
  }
  typed->complete_with_error(-3, "x");
  EXPECT_FALSE(typed->unpack_payload(right));
  try {
    typed->unpack_payload_or_throw(right);
    FAIL() << "no throw";
  } catch (const request_unpack_exception& e) {
    EXPECT_STREQ(e.what(), "Request status is not OK! /p");
  }
}

TEST(request, payload_of_message_without_payload_is_empty_any) {
  auto r = make_get("/p");
  EXPECT_TRUE(r->payload().type_url().empty());
}

// Completing stores the result first and then asks for a shared pointer to the request. This one
// lives on the stack with no shared owner, so that step throws, with the result already in place.
TEST(request, not_shared_request_throws_bad_weak_ptr_after_setting_result) {
  request_impl r("/p", nullptr, nullptr);
  EXPECT_THROW(r.complete(), std::bad_weak_ptr);
  EXPECT_TRUE(r.is_completed());
}

// Requests kept by a thread past the end of its cache of request blocks (its thread-local
// objects go in reverse order of their first use) go back to the heap, and requests made on one
// thread may be freed on any other.
thread_local std::vector<request_ptr> kept_until_thread_end;

// Of 300 requests the odd ones go to the thread-local vector and are freed as the maker thread
// ends; the 150 even ones are freed by the test's thread after the maker is gone.
TEST(request, request_blocks_outlive_the_cache_of_the_thread_that_frees_them) {
  std::vector<request_ptr> handed;
  std::thread maker([&] {
    kept_until_thread_end.clear();  // registered before the thread's first request is made
    for (int i = 0; i < 300; ++i) {
      auto r = make_request(nullptr, make_message(protocol::Message::GET, "/b" + std::to_string(i)), nullptr);
      (i % 2 ? kept_until_thread_end : handed).push_back(r);
    }
    // Dropped as soon as they are made, so the maker thread also frees and reuses blocks of its
    // own.
    for (int i = 0; i < 100; ++i) make_request(nullptr, make_message(protocol::Message::SET, "/freed"), nullptr);
  });
  maker.join();
  ASSERT_EQ(handed.size(), 150u);
  // Only even numbers were handed over, so entry 3 is "/b6".
  for (size_t i = 0; i < handed.size(); ++i) EXPECT_EQ(handed[i]->path(), "/b" + std::to_string(2 * i));
  handed.clear();
  auto again = make_request(nullptr, make_message(protocol::Message::GET, "/again"), nullptr);
  EXPECT_EQ(again->path(), "/again");
}

// The answer's result is held inside the request and lent to its message: whatever reads the
// message sees it, a copy keeps it after the request is gone, and a message that came with a
// result of its own keeps that one.
TEST(request, answer_result_reaches_copies_that_outlive_the_request) {
  // Declared outside the block so that it is read after the request is destroyed: the copy must
  // own its result and not point into the request.
  protocol::Message copy;
  {
    auto r = make_get("/a");
    r->complete_with_error(-12, "gone");
    EXPECT_EQ(r->message().result().code(), -12);
    copy = r->message_copy();
  }
  EXPECT_EQ(copy.result().code(), -12);
  EXPECT_EQ(copy.result().what(), "gone");

  // This message brings a result along, and the code and text asked of the request must still be
  // those of its completion.
  protocol::Message carried = make_message(protocol::Message::GET, "/b");
  carried.mutable_result()->set_what("carried");
  auto r = std::static_pointer_cast<request_impl>(make_request(nullptr, carried, nullptr));
  r->complete_with_error(-3, "answered");
  EXPECT_EQ(r->result_code(), -3);
  EXPECT_EQ(r->result_what(), "answered");
}

// The request does not keep this future alive: once f is gone has_future() is false, and
// completing goes on without it.
TEST(request, dropped_future_is_skipped) {
  auto r = make_get("/p");
  {
    auto f = future_result_impl::create();
    r->set_future(f);
  }
  EXPECT_FALSE(r->has_future());
  EXPECT_EQ(r->complete(), request::completed);
}

// A thread's next post is made from the message of the request it freed last, payload and all,
// emptied:
// strings keep their storage up to 64 KiB, and a message or payload holding more is let go.
TEST(request, next_message_reuses_the_freed_ones_storage_up_to_64_KiB) {
  expect_storage_kept_up_to_64_KiB(kept_message_strings(), [](const message_string& string, size_t size) {
    protocol::Message message = make_message(protocol::Message::SET, "/p");
    // Gives the message a payload whichever string is under test, so the payload's storage takes
    // part in each case.
    message.mutable_payload()->set_value("v");
    string.field(message)->assign(size, 'x');
    make_request(nullptr, std::move(message), nullptr);  // freed at once
    // Must follow on the same thread with no other request in between, as it takes the storage of
    // the one freed last.
    protocol::Message next = request_impl::reused_message(true);
    // Only storage is carried over: nothing of the freed message's content.
    EXPECT_TRUE(next.msg_id().empty() && next.path().empty() && next.origin().empty() && next.verb() == 0 &&
                !next.has_result() && next.payload().type_url().empty() && next.payload().value().empty())
        << next.ShortDebugString();
    return string.field(next)->capacity();
  });
}

}  // namespace
}  // namespace qorv::router::test
