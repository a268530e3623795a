// What a child made by fork() finds of the channels made before the fork:
// nothing waits, nothing blocks, values already there can still be taken.

#include "kova/runtime/fork.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/post.hpp>

#include "kova/runtime/bounded_channel.hpp"
#include "kova/runtime/oneshot.hpp"
#include "kova/runtime/runtime.hpp"

namespace {

using namespace kova::runtime;

// Runs `child` in a forked child; its exit status: 0 when it returned true.
// An alarm ends a child that hangs.
int in_child(const std::function<bool()>& child) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(30);
        ::_exit(child() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Fork, ChildFindsInheritedChannelsEndedAndNeverBlocked) {
    auto [pending_tx, pending_rx] = oneshot<std::string>();
    auto [ready_tx, ready_rx] = oneshot<std::string>();
    ready_tx.send("arrived before the fork");
    BoundedChannel<int> channel(1);
    channel.add_sender();
    channel.send(1);
    Runtime* const parent_runtime = &Runtime::get();
    // Every worker of the parent has started before the fork: the sanitizer
    // runtimes keep locks of their own while a thread starts, and a child
    // forked in that moment could never start a thread of its own.
    for (unsigned i = 0; i < worker_thread_count(); ++i) {
        auto [tx, rx] = oneshot<int>();
        boost::asio::post(parent_runtime->next_context(), [tx = std::move(tx)]() mutable { tx.send(0); });
        ASSERT_TRUE(rx.wait_for(std::chrono::seconds(20)));
    }
    const unsigned parent = fork_generation();
    EXPECT_FALSE(pending_rx.inherited());
    const int status = in_child([&] {
        std::optional<std::string> out;
        bool ok = fork_generation() == parent + 1;
        ok = ok && pending_rx.inherited() && channel.inherited();
        ok = ok && pending_rx.ready() && pending_rx.wait_for(std::chrono::hours(1));
        ok = ok && pending_rx.try_take(out) == Poll::Closed;
        ok = ok && ready_rx.try_take(out) == Poll::Ready && *out == "arrived before the fork";
        int calls = 0;
        pending_rx.on_ready([&] { ++calls; });
        ok = ok && calls == 1;
        auto [tx, rx] = oneshot<SendResult>();  // made in the child: an ordinary one
        ok = ok && !rx.inherited();
        ok = ok && !channel.send(2, std::move(tx));
        std::optional<SendResult> sent;
        ok = ok && rx.try_take(sent) == Poll::Ready && !sent->ok();
        ok = ok && channel.closed();
        channel.add_sender();
        channel.remove_sender();
        pending_tx.send("never seen");
        // A runtime of the child's own runs work.
        ok = ok && &Runtime::get() != parent_runtime;
        auto [done_tx, done_rx] = oneshot<int>();
        boost::asio::post(Runtime::get().next_context(), [tx = std::move(done_tx)]() mutable { tx.send(5); });
        std::optional<int> five;
        ok = ok && done_rx.wait_for(std::chrono::seconds(20)) && done_rx.try_take(five) == Poll::Ready && *five == 5;
        return ok;
    });
    EXPECT_EQ(status, 0);
    // In the parent nothing changed.
    EXPECT_FALSE(pending_rx.ready());
    pending_tx.send("later");
    std::optional<std::string> out;
    EXPECT_EQ(pending_rx.try_take(out), Poll::Ready);
    EXPECT_EQ(*out, "later");
}

}  // namespace
