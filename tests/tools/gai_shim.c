/* LD_PRELOAD resolver for tests: answers getaddrinfo and getaddrinfo_a
 * from a file of crafted answers, so tests get chosen address lists and a
 * slow resolver without any name service.
 *
 * KELM_GAI_SHIM_HOSTS names the file, re-read at every lookup; one host a
 * line: NAME DELAY_MS ADDRESS...   e.g.  "two.invalid 0 127.0.0.1 ::1"
 * An ADDRESS of "-" gives an answer without IPv4/IPv6 entries.
 * Names not in the file fail with EAI_NONAME (nothing ever reaches a real
 * name server); numeric hosts go to the system's numeric parser.
 * The asynchronous calls run each request in its own thread. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <netdb.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* Tests check this symbol to be sure the shim is loaded before they look
 * up names that only the shim knows. */
int kelm_gai_shim_active = 1;

enum { max_line = 1024, max_addresses = 16 };

typedef int (*gai_fn)(const char *, const char *, const struct addrinfo *, struct addrinfo **);

static void sleep_ms(long ms)
{
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR)
    ;
}

static struct addrinfo *make_node(int family, const void *addr, int scope)
{
  size_t sa_len = family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
  /* One block for the node and its address, as the C library does, so
   * either freeaddrinfo can release it. */
  struct addrinfo *ai = calloc(1, sizeof *ai + sa_len);
  if (!ai)
    return NULL;
  ai->ai_family = family;
  ai->ai_socktype = SOCK_STREAM;
  ai->ai_protocol = IPPROTO_TCP;
  ai->ai_addrlen = (socklen_t)sa_len;
  ai->ai_addr = (struct sockaddr *)(ai + 1);
  if (family == AF_INET) {
    struct sockaddr_in *sin = (struct sockaddr_in *)ai->ai_addr;
    sin->sin_family = AF_INET;
    memcpy(&sin->sin_addr, addr, 4);
  } else {
    struct sockaddr_in6 *sin6 = (struct sockaddr_in6 *)ai->ai_addr;
    sin6->sin6_family = AF_INET6;
    memcpy(&sin6->sin6_addr, addr, 16);
    sin6->sin6_scope_id = (uint32_t)scope;
  }
  return ai;
}

void freeaddrinfo(struct addrinfo *ai)
{
  while (ai) {
    struct addrinfo *next = ai->ai_next;
    free(ai->ai_canonname);
    free(ai);
    ai = next;
  }
}

/* A made-up entry of a family the client must skip. */
static struct addrinfo *make_other_family_node(void)
{
  struct addrinfo *ai = calloc(1, sizeof *ai + sizeof(struct sockaddr));
  if (!ai)
    return NULL;
  ai->ai_family = AF_UNIX;
  ai->ai_socktype = SOCK_STREAM;
  ai->ai_addrlen = sizeof(struct sockaddr);
  ai->ai_addr = (struct sockaddr *)(ai + 1);
  ai->ai_addr->sa_family = AF_UNIX;
  return ai;
}

/* Host names compare without regard to ASCII case, in every locale. */
static int same_name(const char *a, const char *b)
{
  for (;; ++a, ++b) {
    char ca = *a >= 'A' && *a <= 'Z' ? (char)(*a - 'A' + 'a') : *a;
    char cb = *b >= 'A' && *b <= 'Z' ? (char)(*b - 'A' + 'a') : *b;
    if (ca != cb)
      return 0;
    if (ca == '\0')
      return 1;
  }
}

/* Looks name up in the file: 1 when found (*res and *delay_ms set), 0 when
 * absent, -1 on a resource failure. */
static int crafted_lookup(const char *name, int family, struct addrinfo **res, long *delay_ms)
{
  const char *path = getenv("KELM_GAI_SHIM_HOSTS");
  FILE *fp = path ? fopen(path, "r") : NULL;
  char line[max_line];
  int found = 0;
  *res = NULL;
  if (!fp)
    return 0;
  while (!found && fgets(line, sizeof line, fp)) {
    char *save = NULL;
    char *tok = strtok_r(line, " \t\r\n", &save);
    if (!tok || !same_name(tok, name))
      continue;
    found = 1;
    tok = strtok_r(NULL, " \t\r\n", &save);
    *delay_ms = tok ? strtol(tok, NULL, 10) : 0;
    struct addrinfo **tail = res;
    int n = 0;
    while ((tok = strtok_r(NULL, " \t\r\n", &save)) && n < max_addresses) {
      unsigned char buf[16];
      struct addrinfo *node = NULL;
      if (strcmp(tok, "-") == 0)
        node = make_other_family_node();
      else if (inet_pton(AF_INET, tok, buf) == 1 && family != AF_INET6)
        node = make_node(AF_INET, buf, 0);
      else if (inet_pton(AF_INET6, tok, buf) == 1 && family != AF_INET)
        node = make_node(AF_INET6, buf, 0);
      else
        continue;
      if (!node) {
        fclose(fp);
        freeaddrinfo(*res);
        *res = NULL;
        return -1;
      }
      *tail = node;
      tail = &node->ai_next;
      ++n;
    }
  }
  fclose(fp);
  return found;
}

int getaddrinfo(const char *name, const char *service, const struct addrinfo *hints,
                struct addrinfo **res)
{
  int family = hints ? hints->ai_family : AF_UNSPEC;
  if (hints && (hints->ai_flags & AI_NUMERICHOST)) {
    gai_fn real = (gai_fn)dlsym(RTLD_NEXT, "getaddrinfo");
    return real ? real(name, service, hints, res) : EAI_FAIL;
  }
  long delay = 0;
  int found = name ? crafted_lookup(name, family, res, &delay) : 0;
  if (found < 0)
    return EAI_MEMORY;
  if (found == 0)
    return EAI_NONAME;
  if (delay > 0)
    sleep_ms(delay);
  return *res ? 0 : EAI_NODATA;
}

/* ---- asynchronous interface ---- */

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t done = PTHREAD_COND_INITIALIZER;

static void *run_request(void *arg)
{
  struct gaicb *req = arg;
  struct addrinfo *res = NULL;
  int ret = getaddrinfo(req->ar_name, req->ar_service, req->ar_request, &res);
  pthread_mutex_lock(&lock);
  req->ar_result = res;
  req->__return = ret;
  pthread_cond_broadcast(&done);
  pthread_mutex_unlock(&lock);
  return NULL;
}

int gai_error(struct gaicb *req)
{
  pthread_mutex_lock(&lock);
  int ret = req->__return;
  pthread_mutex_unlock(&lock);
  return ret;
}

static int any_done_locked(const struct gaicb *const list[], int n, int *all_null)
{
  *all_null = 1;
  for (int i = 0; i < n; ++i) {
    if (!list[i])
      continue;
    *all_null = 0;
    if (list[i]->__return != EAI_INPROGRESS)
      return 1;
  }
  return 0;
}

int gai_suspend(const struct gaicb *const list[], int n, const struct timespec *timeout)
{
  struct timespec deadline;
  if (timeout) {
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += timeout->tv_sec;
    deadline.tv_nsec += timeout->tv_nsec;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
  }
  int ret = 0;
  int all_null = 0;
  pthread_mutex_lock(&lock);
  while (!any_done_locked(list, n, &all_null) && !all_null) {
    int w = timeout ? pthread_cond_timedwait(&done, &lock, &deadline)
                    : pthread_cond_wait(&done, &lock);
    if (w != 0 && !any_done_locked(list, n, &all_null)) {
      ret = EAI_AGAIN;
      break;
    }
  }
  pthread_mutex_unlock(&lock);
  return all_null ? EAI_ALLDONE : ret;
}

int gai_cancel(struct gaicb *req)
{
  return gai_error(req) == EAI_INPROGRESS ? EAI_NOTCANCELED : EAI_ALLDONE;
}

int getaddrinfo_a(int mode, struct gaicb *list[], int n, struct sigevent *sevp)
{
  (void)sevp;
  for (int i = 0; i < n; ++i) {
    if (!list[i])
      continue;
    pthread_t thread;
    pthread_mutex_lock(&lock);
    list[i]->__return = EAI_INPROGRESS;
    list[i]->ar_result = NULL;
    pthread_mutex_unlock(&lock);
    if (pthread_create(&thread, NULL, run_request, list[i]) != 0)
      return EAI_AGAIN;
    pthread_detach(thread);
  }
  if (mode == GAI_WAIT) {
    for (int i = 0; i < n; ++i)
      while (list[i] && gai_error(list[i]) == EAI_INPROGRESS)
        gai_suspend((const struct gaicb *const *)&list[i], 1, NULL);
  }
  return 0;
}
