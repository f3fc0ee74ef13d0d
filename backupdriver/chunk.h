// Chunk geometry and the two chunk tables every session keeps: preserved
// chunks (cow_chunk) and chunks whose preservation or redirection is in
// flight (if_chunk).
#pragma once

#include "host/kernel.h"

struct cow_session;

// Buckets of each chunk table of a session (2 MiB of list heads each).
#define COW_CHUNK_TABLE_BUCKETS 131072U

struct chunk_table {
  u32 hash_mask;  // buckets - 1; buckets are a power of two
  struct list_head *table;  // the buckets (vmalloc'ed), none when released
  sector_t page_shift;  // unused
  sector_t page_mask;   // unused
};

// A chunk whose old contents live in a backing file.
struct cow_chunk {
  struct list_head list;  // bucket chain of the session's chunk_table
  int thread;             // I/O thread that owns its slot; -1 until assigned
  sector_t old_chunk;     // chunk number on the device: the key
  sector_t new_chunk;     // slot in that thread's backing file
};

// A chunk whose copy (or replica I/O on a copy) is in flight. Records in the
// session's if_table are found by `chunk`; anonymous records (snapshot-device
// work on a preserved chunk) are never in a table.
struct if_chunk {
  struct list_head list;   // bucket chain of if_table; unlinked for anon records
  sector_t chunk;          // chunk number on the device: the key
  atomic_t count;          // references; changed under the session's if_lock
  struct cow_chunk *cc;    // the preserved copy once it exists
  // Both gates start closed. The creator opens them once the copy is in the
  // chunk table (or has failed); later writers pass real_lock, the I/O thread
  // holds virt_lock around the file work, the snapshot path takes virt_lock
  // to choose between the in-memory pages and the file.
  struct semaphore real_lock;
  struct semaphore virt_lock;
  struct list_head fc_list_head;  // the chunk's file_copy work items
  struct list_head submit_list;   // link in an I/O thread's io_list
  atomic_t processed;  // raised by the I/O thread after each pass of file work
  int anon;            // 1 for an anonymous record
  int created;         // -1 at allocation, 1 origin path, 2 snapshot path
  int real_free;       // set by the origin path after opening both gates
  int real_thread_free;  // unused
};

u32 down_to_power_of_2(u32 n);
sector_t get_chunk(sector_t sector_shift, sector_t chunk_mask, sector_t chunk_shift, sector_t sector);
u32 chunk_hash(struct chunk_table *ct, sector_t chunk);

// Tables: the caller holds the session's chunk_lock (chunk_table) or if_lock
// (if_table).
void *alloc_table(size_t n, size_t size);
int init_chunk_table(struct chunk_table *ct, u32 size);
struct cow_chunk *get_cow_chunk(struct chunk_table *ct, sector_t chunk);
struct if_chunk *get_if_chunk(struct chunk_table *ct, sector_t chunk);
void add_cow_chunk(struct chunk_table *ct, struct cow_chunk *cc);
void add_if_chunk(struct chunk_table *ct, struct if_chunk *ic);
void put_cow_chunk_table(struct chunk_table *ct);
void put_cow_if_table(struct chunk_table *ct);

// Records (GFP_NOIO: may sleep, starts no I/O).
struct cow_chunk *alloc_cow_chunk(void);
struct if_chunk *alloc_if_chunk(sector_t chunk);
struct if_chunk *alloc_anon_if_chunk(struct cow_chunk *cc);
void free_if_chunk(struct if_chunk *ic);
void free_cow_chunk(struct cow_chunk *cc);
