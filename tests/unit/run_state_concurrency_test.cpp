// The run's shared counters and exit status under several threads, and the
// connections each thread keeps to itself.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "exits.h"
#include "http-header.h"
#include "runstate.h"
#include "worker-connections.h"

namespace {

// A connected pair: `ours` is handed to the code under test, `peer` tells
// whether it was closed.
struct socket_pair {
  // -1 marks an end that does not exist; both stay so when socketpair fails, which the tests catch
  // with ASSERT_GE.
  int ours = -1;
  int peer = -1;
  socket_pair()
  {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      ours = fds[0];
      peer = fds[1];
    }
  }
  // Closes the peer alone. The other end belongs to the code under test, and closing it here as
  // well could hit a descriptor number that has since been reused.
  ~socket_pair()
  {
    if (peer >= 0)
      close(peer);
  }
  // A copy would close the same peer a second time.
  socket_pair(const socket_pair &) = delete;
  socket_pair &operator=(const socket_pair &) = delete;

  // Whether the other end was closed (end of stream waiting to be read).
  [[nodiscard]] bool closed() const
  {
    // A timeout of 0 makes this a plain look. An open, silent pair gives 0 from poll, so the read,
    // which would block, is not reached; a closed one is readable and read returns 0.
    pollfd p{peer, POLLIN, 0};
    char c;
    return poll(&p, 1, 0) == 1 && read(peer, &c, 1) == 0;
  }
};

TEST(WorkerConnections, EachThreadKeepsItsOwnAndClosesThemWhenItEnds)
{
  socket_pair main_http;
  ASSERT_GE(main_http.ours, 0);
  register_persistent("127.0.0.1", 80, main_http.ours, false);

  socket_pair worker_http, worker_ftp;
  ASSERT_GE(worker_http.ours, 0);
  ASSERT_GE(worker_ftp.ours, 0);
  // Starts as true so that the check below passes only if the thread really ran and wrote false.
  bool saw_main_connection = true;
  // join returns after the thread has ended, its thread-local objects included, so the closing can
  // be checked right away without waiting.
  std::thread([&] {
    saw_main_connection = current_connections().pconn_active;
    register_persistent("127.0.0.1", 81, worker_http.ours, false);
    current_connections().ftp_kept.socket = worker_ftp.ours;
  }).join();

  EXPECT_FALSE(saw_main_connection) << "a worker saw the main thread's connection";
  EXPECT_TRUE(worker_http.closed()) << "the worker's HTTP connection outlived it";
  EXPECT_TRUE(worker_ftp.closed()) << "the worker's FTP connection outlived it";
  EXPECT_TRUE(current_connections().pconn_active);
  EXPECT_EQ(current_connections().pconn.socket, main_http.ours);
  // Must come before invalidate_persistent: first the worker's end has to leave this connection
  // open, then the explicit call has to close it. That call also leaves no connection behind for
  // later tests.
  EXPECT_FALSE(main_http.closed());
  invalidate_persistent();
  EXPECT_TRUE(main_http.closed());
}

TEST(RunCounters, EveryThreadsTransfersAreCounted)
{
  const run_counters saved = current_run().counters();
  current_run().set_counters({});
  constexpr int threads = 8;
  constexpr int per_thread = 2000;
  {
    // The jthreads join when the vector is destroyed at the end of this block, so the counters are
    // read after the last update.
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([] {
        for (int i = 0; i < per_thread; ++i) {
          current_run().count_document(3);
          current_run().add_download_time(0.5);
        }
      });
  }
  const run_counters c = current_run().counters();
  EXPECT_EQ(c.numurls, threads * per_thread);
  EXPECT_EQ(c.total_downloaded_bytes, 3 * threads * per_thread);
  // 0.5 and its multiples up to 8000 are exact in binary, so the sum does not depend on the order
  // in which the threads add.
  EXPECT_DOUBLE_EQ(c.total_download_time, 0.5 * threads * per_thread);
  current_run().set_counters(saved);
}

TEST(ExitStatus, TheWorstCategoryWinsWhateverTheOrder)
{
  // The status is shared by the whole process, so it is cleared before the test and again after
  // it.
  exit_status_reset();
  // Each thread records a different category many times over.
  const std::vector<result_code> codes = {RC_BAD_STATUS, RC_HOST_UNRESOLVED, RC_OK,
                                          RC_FILE_WRITE_FAILED, RC_AUTH_FAILED};
  {
    std::vector<std::jthread> workers;
    for (result_code code : codes)
      workers.emplace_back([code] {
        for (int i = 0; i < 2000; ++i)
          inform_exit_status(code);
      });
  }
  EXPECT_EQ(get_exit_status(), ES_IO);
  exit_status_reset();
}

} // namespace
