#include "utils/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace korvane::console {
namespace {

using korvane::testing::read_file;
using korvane::testing::TempDir;

// Points standard output (or error) at a file for the life of the object.
class Redirect {
public:
    Redirect(int fd, const std::string& path) : fd_(fd), saved_(::dup(fd)) {
        std::fflush(nullptr);
        const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(file, fd_);
        ::close(file);
    }
    ~Redirect() {
        std::fflush(nullptr);
        ::dup2(saved_, fd_);
        ::close(saved_);
    }

private:
    int fd_;
    int saved_;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    EXPECT_EQ(start, text.size()) << "the text ends with a whole line";
    return lines;
}

TEST(Console, EscapesEachLineButLeadingBlankLines) {
    TempDir dir;
    {
        Redirect out(STDOUT_FILENO, dir / "out");
        say("[*] Analyse de \x1b]0;pwned\a\x1b[2Jx\nFAKE [*] Fichier jugé SÛR....");
        say("\nAnalyse terminée. 1 fichier vérifié.");
        say("\n\n[!] Erreur inattendue : a\rb\tc\xff\xc2\x9b");
        say("");
        say("✅ Aucune menace trouvée.");
    }
    EXPECT_EQ(read_file(dir / "out"),
              "[*] Analyse de \\x1b]0;pwned\\x07\\x1b[2Jx\\nFAKE [*] Fichier jugé SÛR....\n"
              "\nAnalyse terminée. 1 fichier vérifié.\n"
              "\n\n[!] Erreur inattendue : a\\rb\\tc\\xff\\xc2\\x9b\n"
              "\n"
              "✅ Aucune menace trouvée.\n");
}

TEST(Console, ErrorLinesAreEscapedToo) {
    TempDir dir;
    {
        Redirect err(STDERR_FILENO, dir / "err");
        say_error("korvane : erreur : arguments non reconnus : \x1b[31m");
    }
    EXPECT_EQ(read_file(dir / "err"), "korvane : erreur : arguments non reconnus : \\x1b[31m\n");
}

// One thread's group begun first and ended last: the other thread's lines, said in the
// middle of it, come out whole before it, and neither group is cut by the other's lines.
// A group inside a group changes nothing; lines on standard error are not held.
TEST(Console, AGroupsLinesComeOutTogetherWhenItEnds) {
    TempDir dir;
    const std::string out = dir / "out", err = dir / "err";
    {
        const Redirect to_out(STDOUT_FILENO, out);
        const Redirect to_err(STDERR_FILENO, err);
        std::mutex m;
        std::condition_variable cv;
        int step = 0;
        auto wait_step = [&](int n) {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return step >= n; });
        };
        auto next_step = [&] {
            {
                const std::lock_guard lock(m);
                ++step;
            }
            cv.notify_all();
        };
        std::thread first([&] {
            const LineGroup group;
            say("");
            say("[*] Analyse de first.bin...");
            say_error("erreur immédiate");
            next_step();
            wait_step(2);
            {
                const LineGroup inner;
                say("[*] Fichier jugé SÛR.");
            }
            EXPECT_EQ(read_file(out), "\n[*] Analyse de second.bin...\n[!] jugé\n");
        });
        std::thread second([&] {
            wait_step(1);
            {
                const LineGroup group;
                say("");
                say("[*] Analyse de second.bin...");
                say("[!] jugé");
            }
            next_step();
        });
        second.join();
        first.join();
    }
    EXPECT_EQ(read_file(out),
              "\n[*] Analyse de second.bin...\n[!] jugé\n"
              "\n[*] Analyse de first.bin...\n[*] Fichier jugé SÛR.\n");
    EXPECT_EQ(read_file(err), "erreur immédiate\n");
}

// Two threads taking turns, each waiting for the other's step.
class Turns {
public:
    void wait_for(int step) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return step_ >= step; });
    }
    void next() {
        {
            const std::lock_guard lock(mutex_);
            ++step_;
        }
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int step_ = 0;
};

// The heading of a block goes out at once with the blank line before it; the rest waits
// for the group's end and, with nothing else written meanwhile, follows it as it is.
TEST(Console, AHeadingGoesOutAtOnceAndTheRestOfItsBlockIsHeld) {
    TempDir dir;
    const std::string out = dir / "out";
    const Redirect to_out(STDOUT_FILENO, out);
    {
        const LineGroup group;
        say("");
        say_heading("[*] Analyse de \x1b[2Jslow.bin...");
        EXPECT_EQ(read_file(out), "\n[*] Analyse de \\x1b[2Jslow.bin...\n");
        say("[*] Hash SHA-256: abc");
        EXPECT_EQ(read_file(out), "\n[*] Analyse de \\x1b[2Jslow.bin...\n");
    }
    EXPECT_EQ(read_file(out),
              "\n[*] Analyse de \\x1b[2Jslow.bin...\n"
              "[*] Hash SHA-256: abc\n");
}

// Another file's block, and a line of the main thread, come out between a heading and
// the rest of its block: the rest starts with the heading again, so that its verdict
// never reads as the other file's.
TEST(Console, ABlockCutByOtherLinesStartsWithItsHeadingAgain) {
    TempDir dir;
    const std::string out = dir / "out";
    const Redirect to_out(STDOUT_FILENO, out);
    Turns turns;
    std::thread first([&] {
        const LineGroup group;
        say("");
        say_heading("[*] Analyse de first.bin...");
        turns.next();
        turns.wait_for(2);
        say("[*] Fichier jugé SÛR.");
    });
    std::thread second([&] {
        turns.wait_for(1);
        {
            const LineGroup group;
            say("");
            say_heading("[*] Analyse de second.bin...");
            say("[!] Fichier jugé DANGEREUX");
        }
        turns.next();
    });
    second.join();
    first.join();
    EXPECT_EQ(read_file(out),
              "\n[*] Analyse de first.bin...\n"
              "\n[*] Analyse de second.bin...\n[!] Fichier jugé DANGEREUX\n"
              "\n[*] Analyse de first.bin...\n[*] Fichier jugé SÛR.\n");
}

// At the process's end a worker may still be inside an analysis: what its group holds is
// written out then, after its heading again since the stop line came between; it is not
// written a second time when the group ends.
TEST(Console, HeldLinesAreWrittenAtFlush) {
    TempDir dir;
    const std::string out = dir / "out";
    const Redirect to_out(STDOUT_FILENO, out);
    Turns turns;
    std::thread worker([&] {
        const LineGroup group;
        say("");
        say_heading("[*] Analyse de slow.bin...");
        say("[*] Hash SHA-256: abc");
        turns.next();
        turns.wait_for(2);
    });
    turns.wait_for(1);
    say("\nArrêt de la surveillance.");
    flush_held_lines();
    const std::string expected =
        "\n[*] Analyse de slow.bin...\n"
        "\nArrêt de la surveillance.\n"
        "\n[*] Analyse de slow.bin...\n[*] Hash SHA-256: abc\n";
    EXPECT_EQ(read_file(out), expected);
    turns.next();
    worker.join();
    EXPECT_EQ(read_file(out), expected);
}

// Lines said from several threads at once, read back through a pipe as the monitor's log
// is: every line arrives whole.
TEST(Console, ConcurrentLinesThroughAPipeStayWhole) {
    constexpr int THREADS = 4;
    constexpr int LINES = 5000;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::string received;
    std::thread reader([&] {
        char buffer[65536];
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
            received.append(buffer, static_cast<std::size_t>(n));
    });
    {
        std::fflush(stdout);
        const int saved = ::dup(STDOUT_FILENO);
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[1]);
        std::vector<std::thread> writers;
        for (int t = 0; t < THREADS; ++t) {
            writers.emplace_back([t] {
                // Long enough that two halves would show; varied so no line is another's.
                const std::string body(200 + t * 37, static_cast<char>('a' + t));
                for (int i = 0; i < LINES; ++i)
                    say("[*] thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                        body);
            });
        }
        for (auto& w : writers) w.join();
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
    }
    reader.join();
    ::close(fds[0]);

    std::set<std::string> expected;
    for (int t = 0; t < THREADS; ++t) {
        const std::string body(200 + t * 37, static_cast<char>('a' + t));
        for (int i = 0; i < LINES; ++i)
            expected.insert("[*] thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                            body);
    }
    const std::vector<std::string> lines = lines_of(received);
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(THREADS * LINES));
    std::size_t broken = 0;
    for (const auto& line : lines)
        if (expected.erase(line) == 0) ++broken;
    EXPECT_EQ(broken, 0u) << "lines glued or split";
    EXPECT_TRUE(expected.empty());
}

}  // namespace
}  // namespace korvane::console
