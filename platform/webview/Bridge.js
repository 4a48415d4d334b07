// The page's side of the web view's native integration: window.__JUCE__.backend. Inserted by the
// native side at the start of every HTML page it serves; "/*ECHO*/false" becomes true when the
// native side traces what the page received.
(function () {
  "use strict";
  if (window.__JUCE__ && window.__JUCE__.backend) return;

  var echo = /*ECHO*/false;
  var maxEventChars = 900000;      // one event, percent-encoded: below the native side's limit
                                   // for one message (2^20 characters) with room for the envelope
  var maxBatchChars = 200000;      // events beyond this wait for the next batch (a lone larger event goes alone)
  var retryAfterMs = 3000;         // a batch not acknowledged by then is posted again: the native
                                   // side's scripts cancel frame navigations still on their way
  var maxQueued = 4096;            // events waiting for the native side; more are dropped
  var maxDepth = 32;               // nesting the native side accepts
  var maxNodes = 100000;           // values in one event

  var listeners = new Map();       // eventId -> Map(token -> function)
  var nextToken = 1;
  var queue = [];                  // { item: [eventId, json], chars }
  var dropped = 0;                 // refused since the last message, reported with the next
  var seq = 0;                     // number of the last batch sent
  var inFlight = 0;                // the batch the native side has not acknowledged yet
  var nativeSeen = 0;              // number of the last native script run here
  var confirmNeeded = false;
  var batchFrame = null;           // carries the batch in flight
  var batchMessage = null;         // ... and this is its message
  var retryTimer = 0;
  var otherFrames = [];            // carry confirmations
  var scheduled = false;

  // One hidden frame per message: frames navigate independently, where changes of the page's own
  // location in one run of script would replace one another.
  function post(message) {
    var frame = document.createElement("iframe");
    frame.style.display = "none";
    frame.setAttribute("aria-hidden", "true");
    frame.src = "juce://juce.events/" + encodeURIComponent(JSON.stringify(message));
    (document.body || document.documentElement).appendChild(frame);
    return frame;
  }

  function remove(frame) {
    if (frame !== null && frame.parentNode) frame.parentNode.removeChild(frame);
  }

  function flush() {
    scheduled = false;
    if (inFlight === 0 && queue.length > 0) {
      var events = [], chars = 0;
      while (queue.length > 0 && (events.length === 0 || chars + queue[0].chars < maxBatchChars)) {
        var next = queue.shift();
        chars += next.chars;
        events.push(next.item);
      }
      seq += 1;
      inFlight = seq;
      confirmNeeded = false;
      batchMessage = { seq: seq, got: nativeSeen, dropped: dropped, events: events };
      batchFrame = post(batchMessage);
      dropped = 0;
      retryTimer = setTimeout(retry, retryAfterMs);
    } else if (confirmNeeded || (dropped > 0 && inFlight === 0)) {
      // A confirmation is never acknowledged, so it may go while a batch is in flight.
      confirmNeeded = false;
      otherFrames.push(post({ seq: 0, got: nativeSeen, dropped: dropped, events: [] }));
      dropped = 0;
    }
  }

  // A navigation can get lost in the web view; the native side skips a batch it has handled
  // already and acknowledges it again.
  function retry() {
    retryTimer = 0;
    if (inFlight === 0) return;
    remove(batchFrame);
    batchMessage.got = nativeSeen;
    batchFrame = post(batchMessage);
    retryTimer = setTimeout(retry, retryAfterMs);
  }

  function schedule() {
    if (!scheduled) {
      scheduled = true;
      setTimeout(flush, 0);
    }
  }

  // Measured without recursion: the web view's script engine does not recover cleanly from a
  // stack overflow inside JSON.stringify (the page stops sending), so an object too deep to send is
  // refused before it is written. Cycles end at the node limit.
  function fitsToSend(object) {
    var stack = [[object, 0]], nodes = 0;
    while (stack.length > 0) {
      var top = stack.pop(), value = top[0], depth = top[1];
      if (++nodes > maxNodes) return false;
      if (value === null || typeof value !== "object") continue;
      if (depth >= maxDepth) return false;
      var keys = Object.keys(value);
      for (var i = 0; i < keys.length; ++i) stack.push([value[keys[i]], depth + 1]);
    }
    return true;
  }

  function enqueue(eventId, object) {
    var item, chars;
    if (!fitsToSend(object)) {
      dropped += 1;
      schedule();
      return;
    }
    try {
      var json = JSON.stringify(object === undefined ? null : object);
      item = [String(eventId), json === undefined ? "null" : json];
      chars = encodeURIComponent(JSON.stringify(item)).length;
    } catch (e) {
      dropped += 1;   // cyclic, too deep for the engine, or a lone surrogate
      schedule();
      return;
    }
    if (chars > maxEventChars || queue.length >= maxQueued) {
      dropped += 1;
      schedule();
      return;
    }
    queue.push({ item: item, chars: chars });
    schedule();
  }

  function dispatch(eventId, payload) {
    var forId = listeners.get(eventId);
    if (forId === undefined) return;
    Array.from(forId.values()).forEach(function (listener) {
      try { listener(payload); } catch (e) { console.error(e); }
    });
  }

  var backend = {
    emitEvent: function (eventId, object) { enqueue(eventId, object); },
    addEventListener: function (eventId, listener) {
      var id = String(eventId);
      if (!listeners.has(id)) listeners.set(id, new Map());
      var token = nextToken++;
      listeners.get(id).set(token, listener);
      return [id, token];
    },
    removeEventListener: function (token) {
      if (Array.isArray(token) && listeners.has(token[0])) listeners.get(token[0]).delete(token[1]);
    }
  };

  var bridge = {
    // Called by the native side's script: { n, ack, events: [[eventId, payload], ...] }.
    deliver: function (message) {
      // A frame is removed only once the native side has read its message: removing it earlier
      // could cancel the navigation that carries it. The native side sends a script only after it
      // has read the confirmation of the one before, and acknowledges a batch after reading it.
      otherFrames.forEach(remove);
      otherFrames = [];
      if (message.ack !== 0 && message.ack === inFlight) {
        inFlight = 0;
        remove(batchFrame);
        batchFrame = null;
        batchMessage = null;
        clearTimeout(retryTimer);
        retryTimer = 0;
      }
      if (message.n > nativeSeen) {
        nativeSeen = message.n;
        message.events.forEach(function (event) {
          dispatch(event[0], event[1]);
          if (echo) enqueue("__echo", event);
        });
      }
      confirmNeeded = true;
      flush();
    }
  };

  window.__JUCE__ = { backend: backend, bridge: bridge, initialisationData: {} };
})();
