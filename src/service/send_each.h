// Sending the messages of a client stream one after another.
#pragma once

#include "log/logger.h"
#include "util/error.h"

namespace tenvo::service {

// Sends toMessage(item) for each item, in order. Once a send fails the call
// is broken and no later send can succeed (its status comes with the
// reply), so sending stops there: the failure is logged and returned.
template <typename Stream, typename Items, typename ToMessage>
Error SendEach(Stream& stream, const Items& items, ToMessage toMessage) {
  for (const auto& item : items) {
    if (Error err = stream.Send(toMessage(item))) {
      log::Logger.error(err.Text());
      return err;
    }
  }
  return Error();
}

// The same for items that are the messages themselves.
template <typename Stream, typename Messages>
Error SendEach(Stream& stream, const Messages& messages) {
  return SendEach(stream, messages, [](const auto& m) -> const auto& { return m; });
}

}  // namespace tenvo::service
