'use strict';
// Waiting for one of the library's two slots, first come first served.
//
// Conversions of this instance queue in call order; only the first in line
// tries the library, whenever a slot may have come free: at once when this
// instance frees one, else every SLOT_RETRY_MS for slots that other threads
// (their own instances of the package) or other users of the library hold.
// Jobs that have ended and that nobody frees may stay so for good, so
// waiting on such slots alone ends after OTHER_USER_WAIT_MS with BusyError.

const SLOT_RETRY_MS = 100;
const OTHER_USER_WAIT_MS = 30000;

class SlotQueue {
  constructor() {
    /** @type {Array<() => void>} */
    this.line = [];
    this.taken = false;
    // Whether the one trying found no free slot and waits for one.
    this.starved = false;
    /** @type {Set<() => void>} */
    this.freeListeners = new Set();
  }

  /**
   * Resolves when it is the caller's turn to try for a slot; rejects with
   * `abortError()` if `signal` aborts first. Each turn ends with `done()`.
   * @param {AbortSignal | undefined} signal
   * @param {() => Error} abortError
   */
  turn(signal, abortError) {
    if (!this.taken) {
      this.taken = true;
      return Promise.resolve();
    }
    return new Promise((resolve, reject) => {
      const onAbort = () => {
        this.line.splice(this.line.indexOf(wake), 1);
        reject(abortError());
      };
      const wake = () => {
        signal?.removeEventListener('abort', onAbort);
        resolve();
      };
      this.line.push(wake);
      signal?.addEventListener('abort', onAbort, { once: true });
    });
  }

  /** Ends the current turn: the next in line, if any, tries next. */
  done() {
    this.starved = false;
    const next = this.line.shift();
    if (next) {
      next();
    } else {
      this.taken = false;
    }
  }

  /** Tells the one trying for a slot that this instance has just freed one. */
  slotFreed() {
    for (const listener of this.freeListeners) {
      listener();
    }
  }

  /**
   * Resolves after SLOT_RETRY_MS, or sooner when this instance frees a
   * slot; rejects with `abortError()` if `signal` aborts first.
   * @param {AbortSignal | undefined} signal
   * @param {() => Error} abortError
   */
  pause(signal, abortError) {
    this.starved = true;
    return new Promise((resolve, reject) => {
      const finish = () => {
        clearTimeout(timer);
        this.freeListeners.delete(onFree);
        signal?.removeEventListener('abort', onAbort);
      };
      const onFree = () => {
        finish();
        resolve();
      };
      const onAbort = () => {
        finish();
        reject(abortError());
      };
      const timer = setTimeout(() => {
        finish();
        resolve();
      }, SLOT_RETRY_MS);
      this.freeListeners.add(onFree);
      signal?.addEventListener('abort', onAbort, { once: true });
    });
  }
}

module.exports = { SlotQueue, SLOT_RETRY_MS, OTHER_USER_WAIT_MS };
