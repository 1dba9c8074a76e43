// Every duration of the protocol, read through one record so that tests can shorten them.
#pragma once

#include <chrono>

namespace kestrion_sdk_common {

struct TimerSettings {
    using Duration = std::chrono::steady_clock::duration;

    // One connect attempt of a link: address translation, TCP connect and TLS handshake.
    Duration connect_attempt_timeout = std::chrono::seconds(20);
    // First pause between connect attempts; doubles after each failed attempt (1, 2, 4 s).
    Duration connect_retry_base_delay = std::chrono::seconds(1);
    // Each request of the connect sequence and of the end-to-end setup.
    Duration connect_request_timeout = std::chrono::seconds(20);
    // Reading the payload of a frame once its header has arrived.
    Duration payload_read_timeout = std::chrono::seconds(5);
    // Keep-alive: period between attempts and the time-out of one attempt.
    Duration keep_alive_period = std::chrono::seconds(3);
    Duration keep_alive_request_timeout = std::chrono::seconds(2);
    // Connection monitor period of a cluster.
    Duration monitor_period = std::chrono::seconds(3);
    // Fixed pause of the retry drivers.
    Duration retry_delay = std::chrono::milliseconds(500);
    // Request time-out of an HSM connection when the cluster sets none.
    Duration default_request_timeout = std::chrono::seconds(20);
    // Waiting for the answer to a persistent-key mitigation.
    Duration mitigation_timeout = std::chrono::seconds(20);
};

// The settings in force. Read at the moment a timer starts.
TimerSettings timer_settings() noexcept;

// Replaces the settings (tests shorten them before starting work).
void set_timer_settings(const TimerSettings& settings) noexcept;

}  // namespace kestrion_sdk_common
