// Team-chat alerts: one text posted to a WeCom chat through the vendor's REST
// relay. Callers use PostAlert, which sends on a thread of its own and never
// waits; SendMsgToWorkWx is the single exchange with the relay.
#pragma once

#include <chrono>
#include <string>

#include "util/error.h"
#include "util/settings.h"

namespace tenvo::util {

// The time limit of one alert exchange.
inline constexpr std::chrono::milliseconds kAlertTimeLimit{15000};

// The request body of an alert.
struct ChatMsg {
  std::string ChatID;
  std::string Content;
};

// The body as sent: compact JSON {"chatID":...,"content":...}, in this order,
// UTF-8 with the standard escapes (bytes that are not UTF-8 become U+FFFD).
std::string ChatMsgJSON(const ChatMsg& msg);

// POSTs the ChatMsg of chatID and content to relayURL with the headers
// "Content-Type: application/json;charset=utf-8" and "Authorization:
// <authorization>" (the value as it is). Any HTTP status counts as delivered;
// the error is set when the request cannot be built or sent, or no reply came
// within timeLimit. Logs nothing; the error text never holds authorization.
Error SendMsgToWorkWx(const std::string& chatID, const std::string& content, const std::string& relayURL,
                      const std::string& authorization, std::chrono::milliseconds timeLimit = kAlertTimeLimit);

// Fire and forget, the way every alert of the service is raised: sends to the
// relay AlertRelayURL(settings) with settings.RestToken on a new detached
// thread and returns at once; the outcome is not reported.
//
// When the process ends (return from main, exit()) while alerts are still on
// their way, their transfers are aborted and the exit waits up to about two
// seconds for their threads to leave libcurl, so that no thread is inside
// libcurl or OpenSSL while those are torn down. Alerts raised after that point
// are dropped.
void PostAlert(const Settings& settings, const std::string& chatID, const std::string& content);

// The number of alerts being sent right now (diagnostics and tests).
int AlertsInFlight();

}  // namespace tenvo::util
