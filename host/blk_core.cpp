// Bio submission: checks, partition remapping and the per-task dispatch list.
#include "host/bio.h"
#include "host/blkdev.h"
#include "host/debug.h"
#include "host/internal.h"
#include "host/printk.h"
#include "host/sched.h"

// True when the bio fits on `bdev`: a device of 0 sectors takes anything, as
// the target kernel's end-of-device check does.
static bool bio_fits(struct bio *bio, struct block_device *bdev) {
  if (!bdev->bd_part) return false;
  sector_t max = bdev->bd_part->nr_sects;
  sector_t nr = bio_sectors(bio);
  if (!max) return true;
  return nr <= max && bio->bi_sector <= max - nr;
}

// The checks the target kernel makes before a bio reaches a queue. Returns
// the queue, or none after ending the bio with -EIO.
// The bio is ended on the submitter's stack, but as completion context, so
// that an end routine that sleeps is reported here too.
static void fail_bio(struct bio *bio) {
  host_enter_irq();
  bio_endio(bio, -EIO);
  host_exit_irq();
}

static struct request_queue *bio_checks(struct bio *bio) {
  struct block_device *bdev = bio->bi_bdev;
  struct request_queue *q = bdev ? bdev_get_queue(bdev) : nullptr;
  if (!q || !__atomic_load_n(&q->make_request_fn, __ATOMIC_ACQUIRE)) {
    printk(KERN_ERR "generic_make_request: Trying to access nonexistent block-device (sector %llu)\n",
           (unsigned long long)bio->bi_sector);
    fail_bio(bio);
    return nullptr;
  }
  if ((bio->bi_size & 511) || !bio_fits(bio, bdev)) goto beyond;
  // A bio to a partition goes to the whole disk at its absolute sector.
  if (bdev->bd_contains && bdev->bd_contains != bdev) {
    bio->bi_sector += bdev->bd_part->start_sect;
    bio->bi_bdev = bdev->bd_contains;
    if (!bio_fits(bio, bio->bi_bdev)) goto beyond;
  }
  return q;

beyond:
  printk(KERN_INFO "attempt to access beyond end of device: dev (%u,%u) sector %llu, %u sectors\n",
         MAJOR(bdev->bd_dev), MINOR(bdev->bd_dev), (unsigned long long)bio->bi_sector, bio_sectors(bio));
  fail_bio(bio);
  return nullptr;
}

// Why the list: a request function that submits bios of its own (a stacked
// device passing a request down) would otherwise recurse once per layer. The
// first generic_make_request of a task points the task's bio_list at a list on
// its stack; nested submissions only park their bios there, and the outer
// call dispatches them one after the other once the running request function
// has returned. A request function that clears current->bio_list for its own
// duration gets nested submissions dispatched at once, and must put the
// pointer back before it returns.
void generic_make_request(struct bio *bio) {
  if (!bio_checks(bio)) return;
  struct task_struct *task = current;
  if (task->bio_list) {
    bio_list_add(task->bio_list, bio);
    return;
  }
  struct bio_list bio_list_on_stack;
  bio_list_init(&bio_list_on_stack);
  task->bio_list = &bio_list_on_stack;
  do {
    // A parked bio's disk may have gone while it waited.
    // The request function may be replaced at any moment (a driver taking
    // over the queue), so it is read once, atomically.
    struct request_queue *q = bdev_get_queue(bio->bi_bdev);
    // A queue being cleaned up takes no new calls and waits for the ones
    // that entered it.
    make_request_fn *fn = nullptr;
    if (q && blk_queue_enter(q)) {
      fn = __atomic_load_n(&q->make_request_fn, __ATOMIC_ACQUIRE);
      if (fn) fn(q, bio);
      blk_queue_exit(q);
    }
    if (!fn) fail_bio(bio);
    if (task->bio_list != &bio_list_on_stack) {
      host_bug("make_request_fn %p returned with the task's bio_list changed", (void *)fn);
      task->bio_list = &bio_list_on_stack;
    }
    bio = bio_list_pop(task->bio_list);
  } while (bio);
  task->bio_list = nullptr;
}

void submit_bio(int rw, struct bio *bio) {
  bio->bi_rw |= (unsigned long)rw;
  generic_make_request(bio);
}
