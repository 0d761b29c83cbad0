// Reading the server's reply, the same for dhgreet and dhgreet-bench: the
// replyBytes of B, the IV and the sealed greeting, then the close. Only the
// close shows that the reply has ended, so a reply that is followed by a
// reset, or by nothing until the deadline, does not count as complete.
#ifndef DHGREET_CLIENT_REPLY_H_
#define DHGREET_CLIENT_REPLY_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

#include <asio/awaitable.hpp>

#include "crypto/seal.h"
#include "transport/io.h"

namespace dhgreet {

struct ReplyRead {
  std::array<std::uint8_t, replyBytes + 1> bytes{};  // one byte more shows a longer reply
  std::size_t got = 0;    // bytes in `bytes`, at most replyBytes + 1
  std::error_code error;  // what ended the reading: eof for the close

  std::span<const std::uint8_t, replyBytes> reply() const {
    return std::span<const std::uint8_t, replyBytes>(bytes.data(), replyBytes);
  }
};

// Reads into *read until the server closes, more than replyBytes have
// arrived, or a read fails. *read holds the progress as the bytes arrive,
// so that a caller that cancels the read at its deadline still sees how far
// it got; it must outlive the operation.
asio::awaitable<void> readReply(Socket& socket, ReplyRead* read);

enum class ReplyEnd {
  complete,       // replyBytes, then the close
  tooLong,        // more than replyBytes
  closedShort,    // the close before replyBytes had arrived
  failedShort,    // a failed read before replyBytes had arrived
  timedOutShort,  // the deadline before replyBytes had arrived
  failedAfter,    // replyBytes, then a failed read (a reset) instead of the close
  timedOutAfter,  // replyBytes, then the deadline instead of the close
};

// How the reading into `read` ended; `timedOut` when the caller cancelled
// it at its deadline.
ReplyEnd replyEnd(const ReplyRead& read, bool timedOut);

}  // namespace dhgreet

#endif  // DHGREET_CLIENT_REPLY_H_
