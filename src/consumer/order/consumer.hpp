#pragma once

// The intake of the consumeOrder mode: `nsq.order.consumer.count` NSQ consumers on the
// order topic and channel, each finding nsqd through nsqlookupd and handing its messages,
// one at a time, to a handler Order of its own.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "consumer/order/order.hpp"
#include "platform/nsq/config.hpp"
#include "platform/nsq/event_loop.hpp"

namespace tavrin::consumer::order {

// What the consumers are made of; the defaults are those of the running service.
struct IntakeSeams {
  platform::nsq::Config clientConfig;  // the NSQ client's standard settings
  Workflow workflow = CourseOpeningWorkflow();
  platform::nsq::EventLoop* loop = nullptr;  // null: the process-wide loop
  std::optional<DeadLetters> deadLetters;    // unset: ConfiguredDeadLetters(topic)
};

// Starts the consumers, then returns when `waitForStop` does (an operator's stop request).
void RegisterConsumeJobs(const std::function<void()>& waitForStop);

// Reads the settings and starts the consumers, each set up on a task of its own that is
// not awaited. A missing topic or channel, or an invalid dead-letter topic, is a fatal
// stop; a missing or non-integer count reads as 0, and a count of 0 or less starts nothing.
void Consume();

// Consume with seams. Returns the set-up tasks: the service leaves them be, tests join them.
std::vector<std::thread> StartConsumers(IntakeSeams seams);

// Creates and connects one consumer, which then runs for the rest of the process, and
// prints "connected nsqlookupd". A missing `nsq.lookupd.address` is a fatal stop. Any
// other set-up failure (a name NSQ refuses, an nsqlookupd address without a port, a fault)
// leaves this consumer out, with its reason on stderr; the process goes on.
void newConsumer(std::string topic, std::string channel, Order handler, IntakeSeams seams = {});

// The consumers set up so far in this process (their first discovery may still run).
size_t RunningConsumerCount();
// Their open connections to nsqd.
int NsqdConnectionCount();
// Stops and drops every running consumer at once (tests).
void StopRunningConsumers();

// The graceful stop of the intake: every consumer stops receiving (RDY 0, CLS), the
// messages in hand get until `grace` runs out to be handled and answered (a grace too long
// for the clock: as long as they take), then every connection closes. Consumers still
// setting up (their first discovery running) are stopped too. Returns how many messages
// were left to nsqd: those still in hand, whose handlers go on, and those that nsqd sent
// before it read RDY 0, which are not handled. nsqd delivers them again after its message
// timeout.
int StopConsumersGracefully(std::chrono::seconds grace);

}  // namespace tavrin::consumer::order
