// Chunk geometry and the chunk tables: hash tables of list heads whose bucket
// is the chunk number modulo the bucket count. New records go to the head of
// their chain, so the most recent record of a key is found first. The tables
// take no lock themselves; callers hold the session's chunk_lock or if_lock.
#include "backupdriver/chunk.h"

#include "backupdriver/cow.h"

// Each pass clears the lowest set bit, so only the highest survives: 12 (1100) becomes 8. Zero
// comes back as zero.
u32 down_to_power_of_2(u32 n) {
  while (n & (n - 1)) n &= n - 1;
  return n;
}

// Turns the sector into a byte offset, drops the part inside the chunk and scales down. With
// shifts 9 and 16 and mask 65535, sector 300 is byte 153600, rounded down to 131072: chunk 2.
sector_t get_chunk(sector_t sector_shift, sector_t chunk_mask, sector_t chunk_shift, sector_t sector) {
  return ((sector << sector_shift) & ~chunk_mask) >> chunk_shift;
}

// The mask equals a modulo only for a power-of-two bucket count. With 131072 buckets, chunks 5 and
// 131077 share bucket 5, so lookups must still compare the full key.
u32 chunk_hash(struct chunk_table *ct, sector_t chunk) { return (u32)chunk & ct->hash_mask; }

void *alloc_table(size_t n, size_t size) { return vzalloc(n * size); }

// On -ENOMEM the table pointer stays null, which the lookups and the release functions accept but
// the add functions do not.
int init_chunk_table(struct chunk_table *ct, u32 size) {
  ct->hash_mask = size - 1;
  ct->table = (struct list_head *)alloc_table(size, sizeof(struct list_head));
  if (!ct->table) return -ENOMEM;
  for (u32 i = 0; i < size; i++) INIT_LIST_HEAD(&ct->table[i]);
  return 0;
}

struct cow_chunk *get_cow_chunk(struct chunk_table *ct, sector_t chunk) {
  struct cow_chunk *cc;
  if (!ct || !ct->table) return nullptr;
  list_for_each_entry(cc, &ct->table[chunk_hash(ct, chunk)], list) {
    if (cc->old_chunk == chunk) return cc;
  }
  return nullptr;
}

struct if_chunk *get_if_chunk(struct chunk_table *ct, sector_t chunk) {
  struct if_chunk *ic;
  if (!ct || !ct->table) return nullptr;
  list_for_each_entry(ic, &ct->table[chunk_hash(ct, chunk)], list) {
    if (ic->chunk == chunk) return ic;
  }
  return nullptr;
}

// The key must be set before this call, since it picks the bucket. Duplicates are not checked for.
void add_cow_chunk(struct chunk_table *ct, struct cow_chunk *cc) {
  list_add(&cc->list, &ct->table[chunk_hash(ct, cc->old_chunk)]);
}

void add_if_chunk(struct chunk_table *ct, struct if_chunk *ic) {
  list_add(&ic->list, &ct->table[chunk_hash(ct, ic->chunk)]);
}

void put_cow_chunk_table(struct chunk_table *ct) {
  if (!ct || !ct->table) return;
  // The mask is the last valid index, hence the inclusive bound; the 64-bit counter cannot wrap
  // below it.
  for (u64 i = 0; i <= ct->hash_mask; i++) {
    struct cow_chunk *cc, *tmp;
    list_for_each_entry_safe(cc, tmp, &ct->table[i], list) {
      list_del(&cc->list);
      free_cow_chunk(cc);
    }
  }
  vfree(ct->table);
  ct->table = nullptr;
}

// Frees records whatever their reference count, so nobody may still be using one.
void put_cow_if_table(struct chunk_table *ct) {
  if (!ct || !ct->table) return;
  for (u64 i = 0; i <= ct->hash_mask; i++) {
    struct if_chunk *ic, *tmp;
    list_for_each_entry_safe(ic, tmp, &ct->table[i], list) {
      list_del(&ic->list);
      free_if_chunk(ic);
    }
  }
  vfree(ct->table);
  ct->table = nullptr;
}

struct cow_chunk *alloc_cow_chunk(void) {
  struct cow_chunk *cc = (struct cow_chunk *)kzalloc(sizeof(struct cow_chunk), GFP_NOIO);
  if (!cc) return nullptr;
  INIT_LIST_HEAD(&cc->list);
  cc->thread = -1;
  return cc;
}

struct if_chunk *alloc_if_chunk(sector_t chunk) {
  struct if_chunk *ic = (struct if_chunk *)kzalloc(sizeof(struct if_chunk), GFP_NOIO);
  if (!ic) return nullptr;
  sema_init(&ic->real_lock, 0);
  sema_init(&ic->virt_lock, 0);
  INIT_LIST_HEAD(&ic->fc_list_head);
  INIT_LIST_HEAD(&ic->list);
  INIT_LIST_HEAD(&ic->submit_list);
  // The creator must count its own reference.
  atomic_set(&ic->count, 0);
  atomic_set(&ic->processed, 0);
  ic->created = -1;
  ic->real_free = 0;
  ic->real_thread_free = 0;
  ic->anon = 0;
  ic->chunk = chunk;
  ic->cc = nullptr;
  return ic;
}

struct if_chunk *alloc_anon_if_chunk(struct cow_chunk *cc) {
  struct if_chunk *ic = alloc_if_chunk(cc->old_chunk);
  if (!ic) return nullptr;
  // The chunk is already preserved, so both gates go from 0 to 1 and nobody waits for a copy.
  up(&ic->real_lock);
  up(&ic->virt_lock);
  ic->cc = cc;
  ic->anon = 1;
  atomic_set(&ic->count, 1);
  return ic;
}

// Leaves the cow_chunk alone and unlinks nothing, so the record must be off its lists first.
void free_if_chunk(struct if_chunk *ic) { kfree(ic); }

void free_cow_chunk(struct cow_chunk *cc) { kfree(cc); }
