// A wpcap.dll for tests under Wine, placed where Npcap puts its own: Wine's capture library
// does the work, and this adds what Wine's lacks and the WinPcap family has, an event that is
// set while frames wait to be read (pcap_getevent, pcap_setmintocopy). A thread per handle
// reads Wine's handle, blocking, into a queue, as the driver fills its buffer; reads take from
// the queue. With ZORV_SHIM_READS naming a file, every read appends the device's name to it.
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#define EXPORT __declspec(dllexport)

typedef struct {
  int32_t sec, usec;
  uint32_t caplen, len;
} Header;

typedef void (*Handler)(unsigned char* user, const Header* header, const unsigned char* data);

enum { slots = 256, slotSize = 2048 };

typedef struct {
  Header header;
  unsigned char data[slotSize];
} Slot;

typedef struct {
  void* real;
  char device[512];
  HANDLE frames;  // manual-reset: set while the queue holds frames
  HANDLE reader;
  CRITICAL_SECTION lock;
  volatile LONG stop;
  volatile LONG breakLoop;
  int nonblock;
  int timeoutMs;
  unsigned head;
  unsigned count;
  Slot queue[slots];
  Slot out;
} Shim;

static HMODULE wine;

// Wine's own library: a copy of it in "wine" beside this file (Wine loads its builtin from any
// copy), so that a test can take it out of the system directory; else the system directory's.
static HMODULE loadWines(void) {
  wchar_t path[MAX_PATH];
  HMODULE self = NULL;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     (LPCWSTR)(void*)loadWines, &self);
  DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
  while (n > 0 && path[n - 1] != L'\\') n--;
  wcscpy(path + n, L"wine\\wpcap.dll");
  HMODULE found = LoadLibraryW(path);
  if (found) return found;
  n = GetSystemDirectoryW(path, MAX_PATH);
  wcscpy(path + n, L"\\wpcap.dll");
  return LoadLibraryW(path);
}

static FARPROC real(const char* name) {
  if (!wine) {
    wine = loadWines();
    if (!wine) {
      fprintf(stderr, "wpcap shim: Wine's wpcap.dll does not load (%lu)\n", GetLastError());
      ExitProcess(3);
    }
  }
  FARPROC f = GetProcAddress(wine, name);
  if (!f) {
    fprintf(stderr, "wpcap shim: Wine's wpcap.dll has no %s\n", name);
    ExitProcess(3);
  }
  return f;
}

#define REAL(name, type) ((type)(void*)real(#name))

static void noteRead(const Shim* s) {
  char path[MAX_PATH];
  if (!GetEnvironmentVariableA("ZORV_SHIM_READS", path, sizeof path)) return;
  FILE* f = fopen(path, "a");
  if (!f) return;
  fprintf(f, "%s\n", s->device);
  fclose(f);
}

static DWORD WINAPI readFrames(void* arg) {
  Shim* s = arg;
  int (*next)(void*, const Header**, const unsigned char**) =
      REAL(pcap_next_ex, int (*)(void*, const Header**, const unsigned char**));
  while (!s->stop) {
    const Header* h;
    const unsigned char* data;
    int r = next(s->real, &h, &data);
    if (r == 1) {
      EnterCriticalSection(&s->lock);
      if (s->count < slots) {
        Slot* slot = &s->queue[(s->head + s->count) % slots];
        slot->header = *h;
        if (slot->header.caplen > slotSize) slot->header.caplen = slotSize;
        memcpy(slot->data, data, slot->header.caplen);
        s->count++;
        SetEvent(s->frames);
      }
      LeaveCriticalSection(&s->lock);
    } else if (r < 0 && r != -2) {
      Sleep(10);
    }
  }
  return 0;
}

EXPORT int pcap_findalldevs(void** all, char* errbuf) {
  return REAL(pcap_findalldevs, int (*)(void**, char*))(all, errbuf);
}

EXPORT void pcap_freealldevs(void* all) {
  REAL(pcap_freealldevs, void (*)(void*))(all);
}

EXPORT int pcap_lookupnet(const char* device, uint32_t* net, uint32_t* mask, char* errbuf) {
  return REAL(pcap_lookupnet, int (*)(const char*, uint32_t*, uint32_t*, char*))(device, net, mask, errbuf);
}

EXPORT void pcap_freecode(void* program) {
  REAL(pcap_freecode, void (*)(void*))(program);
}

EXPORT const char* pcap_lib_version(void) {
  static char version[256];
  if (!version[0])
    snprintf(version, sizeof version, "test wpcap with an event, over %s",
             REAL(pcap_lib_version, const char* (*)(void))());
  return version;
}

EXPORT void* pcap_open_live(const char* device, int snaplen, int promisc, int timeoutMs, char* errbuf) {
  // No read timeout: the thread sleeps until a frame comes or the handle closes.
  void* r = REAL(pcap_open_live, void* (*)(const char*, int, int, int, char*))(device, snaplen, promisc, 0, errbuf);
  if (!r) return NULL;
  Shim* s = calloc(1, sizeof(Shim));
  s->real = r;
  snprintf(s->device, sizeof s->device, "%s", device);
  s->frames = CreateEventW(NULL, TRUE, FALSE, NULL);
  s->timeoutMs = timeoutMs;
  InitializeCriticalSection(&s->lock);
  s->reader = CreateThread(NULL, 0, readFrames, s, 0, NULL);
  return s;
}

EXPORT void pcap_close(Shim* s) {
  s->stop = 1;
  REAL(pcap_breakloop, void (*)(void*))(s->real);
  WaitForSingleObject(s->reader, INFINITE);
  CloseHandle(s->reader);
  REAL(pcap_close, void (*)(void*))(s->real);
  CloseHandle(s->frames);
  DeleteCriticalSection(&s->lock);
  free(s);
}

EXPORT int pcap_compile(Shim* s, void* program, const char* text, int optimize, uint32_t netmask) {
  return REAL(pcap_compile, int (*)(void*, void*, const char*, int, uint32_t))(s->real, program, text, optimize,
                                                                               netmask);
}

EXPORT int pcap_setfilter(Shim* s, void* program) {
  return REAL(pcap_setfilter, int (*)(void*, void*))(s->real, program);
}

EXPORT char* pcap_geterr(Shim* s) {
  return REAL(pcap_geterr, char* (*)(void*))(s->real);
}

EXPORT int pcap_datalink(Shim* s) {
  return REAL(pcap_datalink, int (*)(void*))(s->real);
}

EXPORT int pcap_setnonblock(Shim* s, int nonblock, char* errbuf) {
  (void)errbuf;
  s->nonblock = nonblock;
  return 0;
}

EXPORT HANDLE pcap_getevent(Shim* s) {
  return s->frames;
}

EXPORT int pcap_setmintocopy(Shim* s, int size) {
  (void)s;
  (void)size;  // the queue wakes on the first frame whatever is asked
  return 0;
}

EXPORT void pcap_breakloop(Shim* s) {
  s->breakLoop = 1;
  SetEvent(s->frames);
}

EXPORT int pcap_dispatch(Shim* s, int count, Handler handler, unsigned char* user) {
  noteRead(s);
  if (!s->nonblock) WaitForSingleObject(s->frames, (DWORD)s->timeoutMs);
  int n = 0;
  while (n < count || count <= 0) {
    if (InterlockedExchange(&s->breakLoop, 0)) return n ? n : -2;
    EnterCriticalSection(&s->lock);
    if (s->count == 0) {
      ResetEvent(s->frames);
      LeaveCriticalSection(&s->lock);
      break;
    }
    s->out = s->queue[s->head];
    s->head = (s->head + 1) % slots;
    s->count--;
    LeaveCriticalSection(&s->lock);
    handler(user, &s->out.header, s->out.data);
    n++;
  }
  return n;
}
