'use strict';
// What every copy of this package in the process shares: one lock around
// the library's calls and a record of which thread holds each slot.
//
// Each worker thread loads its own instance of the package, with its own
// queue, while the library and its texts are one per process. So the
// instances share a small block of native memory, made by the first one
// and found by the others through an environment variable whose name holds
// the process id and the library's handle (setenv without overwriting is
// atomic, so two instances loading at once still agree on one block).
//
// - The lock is a robust pthread mutex: a thread that ends while holding
//   it (a terminated worker) leaves it to the next one that asks.
// - Each slot records the thread id of the instance that started its job.
//   A thread that has gone no longer polls or frees its jobs, so any
//   instance that finds such a slot under the lock cancels the job, and
//   frees the slot once the job has stopped.
// - A start in progress is recorded too, with the slots in use before it:
//   a worker terminated during its start call never reads the id (no
//   JavaScript runs once the call returns), so the slot that call took, in
//   use but nobody's, is recognised as that thread's.
// - A job is also cancelled the moment its thread ends, from a
//   thread-specific value whose destructor is vorlo_cancel itself: on the
//   64-bit ABIs named below a pointer-sized value whose low 32 bits are the
//   id arrives as the int32_t argument. Nothing of JavaScript runs when a
//   worker is terminated, but its thread's destructors do.

const koffi = require('koffi');

const EBUSY = 16;
const EPERM = 1;
const EOWNERDEAD = 130;
const PTHREAD_MUTEX_ROBUST = 1;
const RTLD_NOW = 2;
const RTLD_NOLOAD = 4;

// Layout of the shared block, named in the variable so that a copy of the
// package with another layout makes its own block instead of misreading
// this one. A pthread_mutex_t is 40 bytes on x86-64 and 48 on arm64; 64 are
// kept.
const LAYOUT = 1;
const MUTEX_AT = 0;
const ATTR_AT = 64;
const KEYS_AT = 72; // two pthread_key_t, one per slot
const KEYS_MADE_AT = 80;
const OWNERS_AT = 84; // thread id per slot, 0 for none
const STARTING_AT = 92; // thread id of a start in progress, 0 for none
const IN_USE_BEFORE_AT = 96; // bit per slot in use when it began
const BLOCK_BYTES = 128;
const SLOTS = 2;

// ABIs on which the upper half of a register holding an int32_t argument
// is ignored by the callee, so that vorlo_cancel can be a destructor.
const CANCEL_ON_EXIT_ARCHES = ['x64', 'arm64'];
const CANCEL_VALUE_TAG = 1n << 32n;

const libc = koffi.load('libc.so.6');
// Before glibc 2.34 the thread and loader calls live in their own libraries;
// from 2.34 on these names still load, as stubs over libc.
const libpthread = koffi.load('libpthread.so.0');
const libdl = koffi.load('libdl.so.2');

const c = {
  calloc: libc.func('uintptr_t calloc(size_t count, size_t size)'),
  free: libc.func('void free(uintptr_t block)'),
  setenv: libc.func('int setenv(const char *name, const char *value, int overwrite)'),
  getenv: libc.func('const char *getenv(const char *name)'),
  readBytes: libc.func('void *memcpy(_Out_ uint8_t *to, uintptr_t from, size_t bytes)'),
  writeBytes: libc.func('void *memcpy(uintptr_t to, const uint8_t *from, size_t bytes)'),
  getpid: libc.func('int getpid(void)'),
  gettid: libc.func('int gettid(void)'),
  tgkill: libc.func('int tgkill(int tgid, int tid, int signal)'),
  attrInit: libpthread.func('int pthread_mutexattr_init(uintptr_t attr)'),
  attrRobust: libpthread.func('int pthread_mutexattr_setrobust(uintptr_t attr, int robust)'),
  mutexInit: libpthread.func('int pthread_mutex_init(uintptr_t mutex, uintptr_t attr)'),
  trylock: libpthread.func('int pthread_mutex_trylock(uintptr_t mutex)'),
  consistent: libpthread.func('int pthread_mutex_consistent(uintptr_t mutex)'),
  unlock: libpthread.func('int pthread_mutex_unlock(uintptr_t mutex)'),
  keyCreate: libpthread.func('int pthread_key_create(_Out_ uint32_t *key, uintptr_t destructor)'),
  setspecific: libpthread.func('int pthread_setspecific(uint32_t key, uintptr_t value)'),
  dlopen: libdl.func('uintptr_t dlopen(const char *file, int flags)'),
  dlsym: libdl.func('uintptr_t dlsym(uintptr_t handle, const char *name)'),
};

function readInt32(block, offset) {
  const bytes = Buffer.alloc(4);
  c.readBytes(bytes, block + BigInt(offset), 4);
  return bytes.readInt32LE(0);
}

function writeInt32(block, offset, value) {
  const bytes = Buffer.alloc(4);
  bytes.writeInt32LE(value, 0);
  c.writeBytes(block + BigInt(offset), bytes, 4);
}

function makeBlock(cancelAddress) {
  // koffi gives a uintptr_t as a Number where it fits, else a BigInt.
  const block = BigInt(c.calloc(1, BLOCK_BYTES));
  if (!block) {
    throw new Error("out of memory for the package's shared state");
  }
  const attr = block + BigInt(ATTR_AT);
  if (
    c.attrInit(attr) !== 0 ||
    c.attrRobust(attr, PTHREAD_MUTEX_ROBUST) !== 0 ||
    c.mutexInit(block + BigInt(MUTEX_AT), attr) !== 0
  ) {
    c.free(block);
    throw new Error("cannot make the package's process-wide lock");
  }
  if (cancelAddress && CANCEL_ON_EXIT_ARCHES.includes(process.arch)) {
    const keys = [];
    for (let slot = 0; slot < SLOTS; ++slot) {
      const key = [0];
      if (c.keyCreate(key, cancelAddress) !== 0) {
        break;
      }
      keys.push(key[0]);
    }
    // Both or none; a key made alone stays unused (keys cannot be taken back
    // from threads that might have set them, and none has yet).
    if (keys.length === SLOTS) {
      keys.forEach((key, slot) => writeInt32(block, KEYS_AT + 4 * slot, key));
      writeInt32(block, KEYS_MADE_AT, 1);
    }
  }
  return block;
}

/**
 * The block this process's instances share for the library loaded from
 * `libraryPath`, made if this is the first.
 * @param {string} libraryPath
 */
function sharedBlock(libraryPath) {
  // dlopen of a loaded library returns its one handle in this process, so
  // two copies of the package that load the same library find one block.
  const handle = BigInt(c.dlopen(libraryPath, RTLD_NOW | RTLD_NOLOAD));
  const name = `VORLO_NODE_STATE${LAYOUT}_${c.getpid()}_${handle.toString(16)}`;
  let found = c.getenv(name);
  if (found === null) {
    const mine = makeBlock(handle ? BigInt(c.dlsym(handle, 'vorlo_cancel')) : 0n);
    c.setenv(name, mine.toString(16), 0);
    found = c.getenv(name);
    if (BigInt(`0x${found}`) !== mine) {
      // Another thread's block went in first; this one was never seen.
      c.free(mine);
    }
  }
  return BigInt(`0x${found}`);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/**
 * The process-wide state for one loaded library.
 * @param {string} libraryPath
 */
function processLock(libraryPath) {
  const block = sharedBlock(libraryPath);
  const mutex = block + BigInt(MUTEX_AT);
  const pid = c.getpid();
  const myThread = c.gettid();
  const cancelOnExit = readInt32(block, KEYS_MADE_AT) === 1;

  function tryLock() {
    const rc = c.trylock(mutex);
    if (rc === EOWNERDEAD) {
      // The holder's thread ended meanwhile; what it guarded is the
      // library's, which stays whole whichever call the holder was in.
      c.consistent(mutex);
      return true;
    }
    if (rc !== 0 && rc !== EBUSY) {
      throw new Error(`pthread_mutex_trylock failed with ${rc}`);
    }
    return rc === 0;
  }

  return {
    myThread,

    /** Resolves once this thread holds the lock; calls on other threads are short but for starts and probes. */
    async acquire() {
      let pause = 1;
      while (!tryLock()) {
        await sleep(pause);
        pause = Math.min(pause * 2, 8);
      }
    },

    /** Takes the lock only if it is free now. */
    tryAcquire: tryLock,

    release() {
      c.unlock(mutex);
    },

    /** The thread id recorded for `slot`, 0 for none. Only under the lock. */
    owner(slot) {
      return readInt32(block, OWNERS_AT + 4 * slot);
    },

    /** Records `slot` as this thread's, and arms its cancel at thread end. Only under the lock. */
    claim(slot) {
      writeInt32(block, OWNERS_AT + 4 * slot, myThread);
      if (cancelOnExit) {
        c.setspecific(readInt32(block, KEYS_AT + 4 * slot) >>> 0, CANCEL_VALUE_TAG | BigInt(slot));
      }
    },

    /** Records `thread` as the owner of `slot`. Only under the lock. */
    adopt(slot, thread) {
      writeInt32(block, OWNERS_AT + 4 * slot, thread);
    },

    /** Records a start by this thread, with the slots in use before it (a bit each). Only under the lock. */
    starting(inUseBefore) {
      writeInt32(block, IN_USE_BEFORE_AT, inUseBefore);
      writeInt32(block, STARTING_AT, myThread);
    },

    /** Ends the record of a start. Only under the lock. */
    started() {
      writeInt32(block, STARTING_AT, 0);
    },

    /** The start in progress: its thread (0 for none) and the slots in use before it. Only under the lock. */
    startInProgress() {
      return {
        thread: readInt32(block, STARTING_AT),
        inUseBefore: readInt32(block, IN_USE_BEFORE_AT),
      };
    },

    /** Forgets the owner of `slot`, disarming the cancel if it was this thread's. Only under the lock. */
    disown(slot) {
      if (this.owner(slot) === myThread && cancelOnExit) {
        c.setspecific(readInt32(block, KEYS_AT + 4 * slot) >>> 0, 0n);
      }
      writeInt32(block, OWNERS_AT + 4 * slot, 0);
    },

    /** Whether the thread `tid` of this process still runs. */
    threadAlive(tid) {
      return c.tgkill(pid, tid, 0) === 0 || koffi.errno() === EPERM;
    },
  };
}

module.exports = { processLock, SLOTS };
