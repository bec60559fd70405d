#pragma once
// Reading the updater service's replies into a message the reading thread keeps.

#include <string_view>

#include "common_protocol/message.pb.h"

namespace qorv::router {

// Reads a reply into a message this thread keeps from one reply to the next, whose strings and
// sub-messages keep their storage: once a thread has read a reply, the next costs no allocation
// (the payload is taken by the request it answers, which leaves its own in exchange). Each read
// starts from a cleared message that has a result and a payload only when the bytes carry them,
// and gives what ParseFromArray gives, so nothing of one reply is seen in the next. A reader made
// while another lives on the same thread (a completion that reads the pipe again) reads into a
// message of its own. Storage beyond 64 KiB is not kept.
class reply_reader {
 public:
  reply_reader();
  ~reply_reader();
  reply_reader(const reply_reader&) = delete;
  reply_reader& operator=(const reply_reader&) = delete;

  // The reply in `bytes`, valid while this reader lives; null when they are not one.
  protocol::Message* read(std::string_view bytes);

 private:
  struct kept;
  static kept& slot();

  kept* kept_;
  bool used_ = false;  // whether the kept message holds anything of this reader's
  protocol::Message own_;
};

}  // namespace qorv::router
