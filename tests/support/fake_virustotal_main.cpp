// fake_virustotal --dir D [--answers FILE] [--delay SECONDS]
//
// A stand-in for the VirusTotal API for the end-to-end tests, on 127.0.0.1 over HTTPS
// with a certificate made for this run. Once it answers it writes:
//   D/ca.pem        the certificate to trust (the program's CA bundle)
//   D/port          the port, one line; written last and atomically, so its presence
//                   means ready
//   D/requests.log  one line per request, as it arrives: "<path> x-apikey=yes" or
//                   "<path> x-apikey=no"
// FILE holds one answer a line, "<sha256> <status> <body...>" (the body is the rest of
// the line, possibly empty); blank lines and lines starting with '#' are skipped. Any
// other path gets 404 with a JSON error body. With --delay, each answer of FILE waits
// SECONDS after its request is logged before it is sent (the wait ends early when the
// server stops): a lookup that a test can watch while it is still pending. Runs until
// SIGTERM or SIGINT.
//
// A body that begins with "@" plays a hostile service instead:
//   @nested N          N opening brackets
//   @repeat N TEXT     TEXT N times over, the whole length announced
//   @chunked N TEXT    TEXT N times over in chunks, no length announced
//   @trickle TEXT      TEXT one byte every tenth of a second

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "support/https_server.h"
#include "support/temp_dir.h"

namespace {

using korvane::testing::BodyDelivery;
using korvane::testing::HttpsServer;
using korvane::testing::RecordedRequest;
using korvane::testing::ScriptedResponse;

bool write_atomically(const std::string& path, const std::string& content) {
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ok = (::close(fd) == 0) && ok;
    return ok && ::rename(tmp.c_str(), path.c_str()) == 0;
}

// Turns an "@..." body into the answer it names; false when it names none.
bool make_hostile(ScriptedResponse& answer) {
    std::istringstream words(answer.body.substr(1));
    std::string kind;
    words >> kind;
    std::size_t count = 0;
    if (kind == "nested" && words >> count) {
        answer.body.assign(count, '[');
        return true;
    }
    if ((kind == "repeat" || kind == "chunked") && words >> count) {
        answer.delivery = kind == "repeat" ? BodyDelivery::repeated : BodyDelivery::chunked;
        answer.repeat_count = count;
    } else if (kind == "trickle") {
        answer.delivery = BodyDelivery::trickle;
        answer.trickle_interval_seconds = 0.1;
    } else {
        return false;
    }
    words.get();
    std::getline(words, answer.body);
    return !answer.body.empty();
}

bool load_answers(const std::string& file, double delay_seconds, HttpsServer& server) {
    std::ifstream in(file);
    if (!in) {
        std::cerr << "fake_virustotal: cannot read " << file << "\n";
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string digest;
        int status = 0;
        if (!(fields >> digest >> status)) {
            std::cerr << "fake_virustotal: " << file << ":" << number
                      << ": expected \"<sha256> <status> <body>\"\n";
            return false;
        }
        ScriptedResponse answer;
        answer.status = status;
        answer.delay_seconds = delay_seconds;
        if (fields.get() == ' ') std::getline(fields, answer.body);
        if (!answer.body.empty() && answer.body[0] == '@' && !make_hostile(answer)) {
            std::cerr << "fake_virustotal: " << file << ":" << number << ": unknown hostile body \""
                      << answer.body << "\"\n";
            return false;
        }
        server.set_response_for_digest(digest, answer);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir;
    std::string answers;
    double delay_seconds = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (arg == "--answers" && i + 1 < argc) {
            answers = argv[++i];
        } else if (arg == "--delay" && i + 1 < argc) {
            char* end = nullptr;
            delay_seconds = std::strtod(argv[++i], &end);
            if (*end != '\0' || !(delay_seconds >= 0)) {
                dir.clear();
                break;
            }
        } else {
            dir.clear();
            break;
        }
    }
    if (dir.empty()) {
        std::cerr << "usage: fake_virustotal --dir D [--answers FILE] [--delay SECONDS]\n";
        return 2;
    }

    // The server's threads inherit this mask, so the signals reach only sigwait below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    try {
        HttpsServer server;
        if (!answers.empty() && !load_answers(answers, delay_seconds, server)) return 1;

        std::string log_path = dir + "/requests.log";
        int log_fd =
            ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (log_fd < 0) {
            std::cerr << "fake_virustotal: " << log_path << ": " << std::strerror(errno) << "\n";
            return 1;
        }
        server.set_request_observer([log_fd](const RecordedRequest& request) {
            std::string line = request.path + " x-apikey=" +
                               (request.header_values("x-apikey").empty() ? "no" : "yes") + "\n";
            // One write per line keeps lines whole when requests run in parallel.
            [[maybe_unused]] ssize_t written = ::write(log_fd, line.data(), line.size());
        });

        if (!write_atomically(dir + "/ca.pem", korvane::testing::read_file(server.ca_bundle())) ||
            !write_atomically(dir + "/port", std::to_string(server.port()) + "\n")) {
            std::cerr << "fake_virustotal: cannot write into " << dir << ": "
                      << std::strerror(errno) << "\n";
            return 1;
        }

        int signal_number = 0;
        sigwait(&stop_signals, &signal_number);
    } catch (const std::exception& e) {
        std::cerr << "fake_virustotal: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
