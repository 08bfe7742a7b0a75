// Injected by the shell at document start, before the page's own script. TarvikApp holds the
// controller's exported methods: each sends its arguments as JSON text and returns a promise
// for the method's value, rejected with the error's text. TarvikRuntime.on subscribes to events.
(() => {
  'use strict';
  const port = window.webkit.messageHandlers.tarvik;
  const methods = __TARVIK_METHODS__;
  const listeners = new Map();

  function call(method, args) {
    let message;
    try {
      // A string always crosses: functions become null, and cycles or BigInt throw here
      // instead of leaving a message that never settles.
      message = JSON.stringify({ method, args });
    } catch (err) {
      return Promise.reject(err);
    }
    return port.postMessage(message);
  }

  const app = {};
  for (const name of methods) app[name] = (...args) => call(name, args);

  function off(name, fn) {
    const set = listeners.get(name);
    if (set) set.delete(fn);
  }

  function on(name, fn) {
    if (typeof fn !== 'function') throw new TypeError('on: listener must be a function');
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(fn);
    return () => off(name, fn);
  }

  // The shell calls this with the event's JSON as a value; it is parsed here, never evaluated.
  function emit(name, payload) {
    const set = listeners.get(name);
    if (!set || set.size === 0) return false;
    const value = JSON.parse(payload);
    for (const fn of Array.from(set)) {
      try {
        fn(value);
      } catch (err) {
        console.error(err);
      }
    }
    return true;
  }

  const fixed = (value) => ({ value, enumerable: false, writable: false, configurable: false });
  Object.defineProperty(window, 'TarvikApp', fixed(Object.freeze(app)));
  Object.defineProperty(window, 'TarvikRuntime', fixed(Object.freeze({ on, off })));
  Object.defineProperty(window, '__tarvikEmit', fixed(emit));
})();
