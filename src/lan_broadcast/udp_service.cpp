// The service frame: the table of services, one service's socket and threads,
// the service thread with its heartbeat, and the start and stop entry points.
#include "lan_broadcast/udp_service.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "common/unique_fd.h"
#include "lan_broadcast/udp_internal.h"

UdpServiceEntry udp_service_table[kUdpServiceCount];

namespace {

// Serialises every change of the table (init, allocation with the start of
// the threads, release) and the heartbeat's count, so that a release from
// user_exit_udp and one from the service thread never overlap and no freed
// record is read. Recursive: the run holds it across udp_init, udp_entry_alloc
// and the start operations, which take it themselves.
std::recursive_mutex g_table_lock;

// Guards tid_server. A service thread clears it under this lock as it ends, and
// user_exit_udp cancels only while holding it, so a thread that is gone is
// never cancelled. Atomic besides: the clearing runs while the thread unwinds
// from its cancellation, where ThreadSanitizer does not see the lock's ordering.
std::mutex g_tid_lock;
std::atomic<pthread_t> tid_server{0};

// Set while a run (threaded or in the foreground) owns the table: a second run
// would forget the first one's entries while its threads still use them.
std::atomic<bool> g_run_active{false};

void hook_nothing(UdpServiceEntry*) {}

struct RecordFree {
  void operator()(UdpService* s) const {
    s->~UdpService();
    std::free(s);
  }
};
using RecordPtr = std::unique_ptr<UdpService, RecordFree>;

void cancel_and_join(pthread_t* tid) {
  if (*tid == 0) return;
  pthread_cancel(*tid);
  pthread_join(*tid, nullptr);
  *tid = 0;
}

int start_thread(UdpService* s, pthread_t* tid, void* (*body)(void*), const char* func,
                 const char* already_msg) {
  if (*tid != 0) {
    s->running = 1;
    UDP_LOG_AS(func, "%s", already_msg);
    return 0;
  }
  s->running = 1;
  int err = udp_create_thread(tid, body, s);
  if (err != 0) {
    *tid = 0;
    s->running = 0;
    char buf[64];
    UDP_LOG_AS(func, "pthread_create error %s", udp_error_text(err, buf, sizeof buf));
    return -1;
  }
  return 0;
}

void get_ip_port(UdpService* s) {
  struct sockaddr_in addr {};
  socklen_t len = sizeof addr;
  char ip[32] = "";
  if (getsockname(s->sockfd, reinterpret_cast<struct sockaddr*>(&addr), &len) == 0) {
    inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
    s->local_port = ntohs(addr.sin_port);
  }
  get_wlan0_ip(s->wlan_ip);
  UDP_LOG("serv_ip:%s ip:%s:%d", ip, s->wlan_ip, s->local_port);
}

// Releases the table if the run still holds entries, then gives the table up.
// Runs also when the service thread is cancelled in its heartbeat sleep, so a
// run that took the table after user_exit_udp released it is not left behind.
struct RunClaim {
  bool released = false;
  ~RunClaim() {
    int old;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    if (!released) {
      std::lock_guard<std::recursive_mutex> lock(g_table_lock);
      bool any = false;
      for (const UdpServiceEntry& e : udp_service_table) any = any || e.in_use.load() != 0;
      if (any) udp_exit();
    }
    g_run_active = false;
    pthread_setcancelstate(old, &old);  // a foreground caller keeps its own state
  }
};

// A service thread runs with cancellation off except in its heartbeat sleep:
// cancelled anywhere else it could stop half-way through a release, or holding
// the table lock.
void heartbeat_sleep(bool in_thread) {
  int old;
  if (in_thread) pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old);
  sleep(2);
  if (in_thread) pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
}

// Logs under the name of the entry the run came through.
int run_service(bool in_thread) {
  const char* func = in_thread ? "thread_udp_server" : "user_udp_server";
  if (g_run_active.exchange(true)) {
    UDP_LOG_AS(func, "udp server already running");
    return -1;
  }
  RunClaim claim;
  bool started = false;
  {
    std::lock_guard<std::recursive_mutex> lock(g_table_lock);
    udp_init();
    UdpServiceEntry* entry = udp_entry_alloc();
    // An entry without a service has nothing to start: the run ends at once.
    if (entry != nullptr && entry->server != nullptr) {
      UdpService* s = entry->server;
      s->start_sender(s);
      s->start_listener(s);
      started = true;
    }
  }
  if (started) {
    do {
      heartbeat_sleep(in_thread);
      UDP_LOG_AS(func, "udp live");
    } while (udp_live_count() != 0);
  }
  udp_exit();
  claim.released = true;
  return 0;
}

// Clears tid_server as the service thread ends, unless a newer thread is there.
struct ThreadEnd {
  ~ThreadEnd() {
    std::lock_guard<std::mutex> lock(g_tid_lock);
    if (tid_server != 0 && pthread_equal(tid_server.load(), pthread_self())) tid_server = 0;
  }
};

}  // namespace

int udp_create_thread(pthread_t* tid, void* (*body)(void*), void* arg) {
  pthread_attr_t attr;
  int err = pthread_attr_init(&attr);
  if (err != 0) return err;
  err = pthread_attr_setstacksize(&attr, kUdpThreadStack);
  if (err == 0) err = pthread_create(tid, &attr, body, arg);
  pthread_attr_destroy(&attr);
  return err;
}

int udp_init() {
  std::lock_guard<std::recursive_mutex> lock(g_table_lock);
  UDP_LOG("---------------->udp_init");
  for (UdpServiceEntry& e : udp_service_table) {
    e.in_use = 0;
    e.server = nullptr;
    e.hook = hook_nothing;
  }
  return 0;
}

void udp_exit() {
  std::lock_guard<std::recursive_mutex> lock(g_table_lock);
  UDP_LOG("---------------->udp_exit");
  for (UdpServiceEntry& e : udp_service_table) udp_entry_free(&e);
}

UdpServiceEntry* udp_entry_alloc() {
  std::lock_guard<std::recursive_mutex> lock(g_table_lock);
  for (UdpServiceEntry& e : udp_service_table) {
    if (e.in_use != 0) continue;
    e.in_use = 1;
    e.server = udp_server_create();
    return &e;
  }
  return nullptr;
}

void udp_entry_free(UdpServiceEntry* entry) {
  if (entry == nullptr) return;
  if (UdpService* s = entry->server) {
    s->stop_sender(s);
    s->stop_listener(s);
    udp_server_destroy(s);
    entry->server = nullptr;
  }
  entry->in_use = 0;
}

int udp_live_count() {
  std::lock_guard<std::recursive_mutex> lock(g_table_lock);
  int count = 0;
  for (const UdpServiceEntry& e : udp_service_table) {
    if (e.in_use != 0 && e.server != nullptr && e.server->running != 0) ++count;
  }
  return count;
}

UdpService* udp_server_create() {
  void* mem = std::calloc(1, sizeof(UdpService));
  if (mem == nullptr) {
    UDP_LOG("malloc error");
    return nullptr;
  }
  RecordPtr s(new (mem) UdpService{});
  s->sockfd = -1;
  s->start_sender = udp_send_start;
  s->stop_sender = udp_send_stop;
  s->start_listener = udp_recv_start;
  s->stop_listener = udp_recv_stop;
  s->running = 0;

  UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    char buf[64];
    UDP_LOG("socket error %s", udp_error_text(errno, buf, sizeof buf));
    return nullptr;
  }
  int on = 1;
  if (setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0) {
    UDP_LOG("set socket error...");
    return nullptr;
  }
  s->endpoint.sin_family = AF_INET;
  s->endpoint.sin_addr.s_addr = htonl(INADDR_ANY);
  s->endpoint.sin_port = htons(static_cast<std::uint16_t>(kUdpLocalPort));
  // A taken port is not fatal: the service runs with what getsockname reports.
  (void)bind(fd.get(), reinterpret_cast<const struct sockaddr*>(&s->endpoint),
             sizeof s->endpoint);
  s->local_port = ntohs(s->endpoint.sin_port);
  s->sockfd = fd.release();
  get_ip_port(s.get());
  return s.release();
}

int udp_server_destroy(UdpService* service) {
  if (service == nullptr) return 0;
  RecordPtr s(service);
  // The threads go before the socket: closed first, its number could be
  // reused by another open while they still send or receive on it.
  cancel_and_join(&s->send_tid);
  cancel_and_join(&s->recv_tid);
  if (s->sockfd != -1) {
    close(s->sockfd);
    s->sockfd = -1;
  }
  return 0;
}

int udp_send_start(UdpService* service) {
  return start_thread(service, &service->send_tid, thread_send_broadcast, __func__,
                      "thread_send_already running...");
}

int udp_recv_start(UdpService* service) {
  return start_thread(service, &service->recv_tid, thread_recv_broadcast, __func__,
                      "thread_recv_audio already running...");
}

int udp_send_stop(UdpService* service) {
  service->running = 0;
  return 0;
}

int udp_recv_stop(UdpService* service) {
  service->running = 0;
  return 0;
}

int get_wlan0_ip(char* buf) {
  UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    std::perror("socket");
    return -1;
  }
  struct ifreq ifr {};
  std::strncpy(ifr.ifr_name, "wlan0", sizeof ifr.ifr_name);
  ifr.ifr_name[sizeof ifr.ifr_name - 1] = '\0';
  if (ioctl(fd.get(), SIOCGIFADDR, &ifr) < 0) {
    std::perror("iotcl");
    return -1;
  }
  struct sockaddr_in addr {};
  std::memcpy(&addr, &ifr.ifr_addr, sizeof addr);
  inet_ntop(AF_INET, &addr.sin_addr, buf, INET_ADDRSTRLEN);
  UDP_LOG("wlan0: %s", buf);
  return 0;
}

void* thread_udp_server(void*) {
  int old;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
  pthread_detach(pthread_self());
  ThreadEnd end;
  run_service(true);
  return nullptr;
}

int user_udp_server() {
  return run_service(false);
}

int user_start_udp() {
  std::lock_guard<std::mutex> lock(g_tid_lock);
  if (tid_server != 0) {
    UDP_LOG("udp server already running");
    return -1;
  }
  pthread_t tid;
  int err = udp_create_thread(&tid, thread_udp_server, nullptr);
  if (err != 0) {
    char buf[64];
    UDP_LOG("pthread_create error %s", udp_error_text(err, buf, sizeof buf));
    return -1;
  }
  tid_server = tid;
  return 0;
}

int user_exit_udp() {
  {
    std::lock_guard<std::mutex> lock(g_tid_lock);
    UDP_LOG("tid_server=%ld", static_cast<long>(tid_server.load()));
  }
  sleep(2);
  // Held to the end: the service thread cannot finish (and its handle go
  // stale) before it has been cancelled.
  std::lock_guard<std::mutex> lock(g_tid_lock);
  if (tid_server == 0) return 0;
  udp_exit();
  sleep(1);
  pthread_cancel(tid_server.load());
  sleep(1);
  tid_server = 0;
  return 0;
}

pthread_t udp_service_thread() {
  std::lock_guard<std::mutex> lock(g_tid_lock);
  return tid_server.load();
}
