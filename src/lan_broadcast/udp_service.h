// LAN broadcast service: announces the connection result by UDP broadcast to
// port 3309 from local port 3310 every 2 seconds, and ends when an
// acknowledgement arrives on 3310. The agent's main flow does not start it;
// its entry points are user_start_udp, user_udp_server and user_exit_udp.
#pragma once

#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>

inline constexpr int kUdpLocalPort = 3310;
inline constexpr int kUdpBroadcastPort = 3309;
inline constexpr int kUdpServiceCount = 5;
inline constexpr std::size_t kUdpThreadStack = 1048576;
inline constexpr std::size_t kUdpRecvSize = 1024;

struct UdpService {
  int sockfd;
  int local_port;
  char wlan_ip[32];
  pthread_t send_tid;
  pthread_t recv_tid;
  struct sockaddr_in endpoint;
  int (*start_sender)(UdpService*);
  int (*stop_sender)(UdpService*);
  int (*start_listener)(UdpService*);
  int (*stop_listener)(UdpService*);
  // Cleared by the listener thread while the service thread polls it.
  std::atomic<std::uint8_t> running;
};

struct UdpServiceEntry {
  // Read by the sender on every pass of its walk.
  std::atomic<std::uint8_t> in_use;
  UdpService* server;
  void (*hook)(UdpServiceEntry*);
};

// The service table. Entries change only under the module's table lock, and an
// entry's service is released only after its sender and listener were joined,
// so the sender may walk the table without the lock.
extern UdpServiceEntry udp_service_table[kUdpServiceCount];

// Entry points.
int user_start_udp();
int user_udp_server();
int user_exit_udp();
void* thread_udp_server(void* arg);

// The handle in tid_server: the running service thread, or 0 (never started,
// ended by itself, or stopped by user_exit_udp).
pthread_t udp_service_thread();

// Service table.
int udp_init();
void udp_exit();
UdpServiceEntry* udp_entry_alloc();
void udp_entry_free(UdpServiceEntry* entry);
int udp_live_count();

// One service.
UdpService* udp_server_create();
int udp_server_destroy(UdpService* service);
int udp_send_start(UdpService* service);
int udp_send_stop(UdpService* service);
int udp_recv_start(UdpService* service);
int udp_recv_stop(UdpService* service);
int get_wlan0_ip(char* buf);

// Sender and listener thread bodies.
void* thread_send_broadcast(void* arg);
void* thread_recv_broadcast(void* arg);

// 0 when the terminated text is an acknowledgement ("result_code" of an object
// "body" reads "0", beside a non-null "header"), -1 otherwise.
int check_result_json(const char* text);

// The connection-result message as it goes on the wire; empty when it cannot
// be built.
std::string broadcast_message_text();
