// The settings page in a real browser (Debian's chromium, driven by playwright-core) with a stand-in
// for the native side: window.__JUCE__.backend records what the page emits and lets the test send
// "state" events. The page is the program's own resource with the fonts inserted as the program
// inserts them.
//
//   node app/tests/page.test.js [path/to/ui.html]
"use strict";

const { test, before, after, beforeEach } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

const root = path.resolve(__dirname, "../..");
const { chromium } = require(path.join(root, "node_modules/playwright-core"));

const pagePath = process.argv[2] || path.join(root, "app/Resources/ui.html");
const fontDir = path.join(root, "node_modules/@expo-google-fonts/work-sans");

function fontFaceRule(file, weight) {
  const base64 = fs.readFileSync(path.join(fontDir, file)).toString("base64");
  return "@font-face{font-family:'Work Sans';font-weight:" + weight +
         ";src:url(data:font/ttf;base64," + base64 + ") format('truetype');}";
}

const html = fs.readFileSync(pagePath, "utf8").split("/*FONTS*/").join(
  fontFaceRule("500Medium/WorkSans_500Medium.ttf", 500) +
  fontFaceRule("600SemiBold/WorkSans_600SemiBold.ttf", 600));

// The stand-in native side, installed before the page's own script runs.
function standInBackend() {
  window.__events = [];
  window.__listeners = {};
  window.__JUCE__ = {
    backend: {
      emitEvent(eventId, object) { window.__events.push([eventId, JSON.parse(JSON.stringify(object))]); },
      addEventListener(eventId, listener) {
        (window.__listeners[eventId] = window.__listeners[eventId] || []).push(listener);
        return [eventId, window.__listeners[eventId].length];
      },
      removeEventListener() {}
    }
  };
  window.__sendNative = (eventId, payload) => (window.__listeners[eventId] || []).forEach((l) => l(payload));
}

const pageUrl = "http://velk.test/index.html";
let context, page, userDataDir;
let dialogs = [];

before(async () => {
  userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), "velk-chromium-"));
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    viewport: { width: 420, height: 900 }
  });
  // Nothing leaves the machine: the page is answered from memory, everything else is refused.
  await context.route("**/*", (route) => route.request().url() === pageUrl
    ? route.fulfill({ status: 200, contentType: "text/html; charset=utf-8", body: html })
    : route.abort());
  await context.addInitScript(standInBackend);
});

after(async () => {
  if (context) await context.close();
  fs.rmSync(userDataDir, { recursive: true, force: true });
});

beforeEach(async () => {
  page = context.pages()[0] || await context.newPage();
  dialogs = [];
  page.removeAllListeners("dialog");
  page.on("dialog", (dialog) => { dialogs.push(dialog.message()); dialog.dismiss(); });
  await page.goto(pageUrl);
  await page.evaluate(() => document.fonts.ready);
});

const events = () => page.evaluate(() => window.__events);
const takeEvents = () => page.evaluate(() => window.__events.splice(0));
const sendState = (state) => page.evaluate((s) => window.__sendNative("state", s), state);
const text = (selector) => page.locator(selector).innerText();
const style = (selector, property, pseudo) =>
  page.evaluate(([s, p, ps]) => getComputedStyle(document.querySelector(s), ps || null)[p], [selector, property, pseudo]);

function plugin(name, enabled, installed, extra) {
  return Object.assign({ id: "AudioUnit:Effects/aufx," + name.slice(0, 4) + ",Velk", name: name,
                         manufacturer: "Velk", enabled: enabled, installed: installed }, extra || {});
}

function state(extra) {
  return Object.assign({ automatic: true, plugins: [plugin("Alpha", true, true)], status: "", problem: false,
                         version: "0.3.1", autoUpdates: true }, extra || {});
}

const bodyHeight = () => page.evaluate(() => Math.ceil(document.body.getBoundingClientRect().height));

//==============================================================================
test("loading: ready once, the height once the fonts are in, no value shown before the first state", async () => {
  const sent = await events();
  assert.deepEqual(sent.filter((e) => e[1].type === "ready"), [["velk", { type: "ready" }]]);
  assert.deepEqual(sent.filter((e) => e[1].type === "height"), [["velk", { type: "height", value: await bodyHeight() }]]);
  assert.equal(sent.length, 2);
  assert.ok(await page.evaluate(() => document.fonts.check("500 10px 'Work Sans'") && document.fonts.check("600 10px 'Work Sans'")));

  for (const id of ["#auto", "#autoUpdates"]) {
    assert.equal(await text(id), "");
    assert.equal(await page.getAttribute(id, "class"), "toggle");
  }
  assert.equal(await text("#version"), "");
  assert.equal(await page.isVisible("#empty"), false);
  assert.equal(await page.isVisible("#status"), false);
});

test("the fixed texts: headers, rows with their hints and controls, the footer, in page order", async () => {
  await sendState(state({ plugins: [] }));
  // Each header, and each fixed row as [label, hint, the id of its control and the control's own
  // text]; the switches' texts come from the state.
  const expected = [
    "ARA Plugins",
    "Detection",
    ["Automatic Detection", "New ARA plugins show up in Live on their own", "auto", "On"],
    ["Scan for ARA Plugins", "For when automatic detection is off", "scan", "Scan"],
    "Updates",
    ["Automatic Updates", "Checks once a day and offers new versions", "autoUpdates", "On"],
    ["Check for Updates", "Current version 0.3.1", "checkUpdates", "Check"],
    "Live",
    ["Enable Once", "Settings → Tempo & MIDI → Control Surface → Velk", null, null]
  ];
  const shown = await page.$$eval("body > .header, body > .setting", (elements) => elements.map((e) => {
    if (e.classList.contains("header")) return e.textContent;
    const control = e.querySelector(":scope > [id]");
    return [e.querySelector(".labelwrap > div:first-child").textContent, e.querySelector(".labelwrap > .hint").textContent,
            control ? control.id : null, control ? control.textContent : null];
  }));
  assert.deepEqual(shown, expected);
  assert.equal(await page.locator(".footer").textContent(), "Third-Party Licenses");
  assert.equal(await page.locator(".footer > #notices").textContent(), "Third-Party Licenses");
});

test("state: one row per plug-in in order, with where it stands and its switch", async () => {
  const cases = [
    { p: plugin("Alpha", true, true), hint: "Velk · In Live: Velk › Alpha Velk", toggle: "On", cls: "toggle on" },
    { p: plugin("Beta", true, false), hint: "Velk · Could not be created: see the log", toggle: "On", cls: "toggle on" },
    { p: plugin("Gamma", false, false), hint: "Velk · Not available in Live", toggle: "Off", cls: "toggle off" },
    { p: plugin("Delta", false, true, { manufacturer: "Other Co" }), hint: "Other Co · Not available in Live", toggle: "Off", cls: "toggle off" }
  ];
  await takeEvents();
  await sendState(state({ plugins: cases.map((c) => c.p) }));

  const rows = await page.$$eval("#plugins > .setting", (rs) => rs.map((r) => ({
    name: r.querySelector(".labelwrap > div:first-child").textContent,
    hint: r.querySelector(".labelwrap > .hint").textContent,
    toggle: r.querySelector(".toggle").textContent,
    cls: r.querySelector(".toggle").className
  })));
  assert.deepEqual(rows, cases.map((c) => ({ name: c.p.name, hint: c.hint, toggle: c.toggle, cls: c.cls })));
  assert.equal(await page.isVisible("#empty"), false);
  assert.equal(await text("#version"), "Current version 0.3.1");
  assert.deepEqual(await takeEvents(), [["velk", { type: "height", value: await bodyHeight() }]]);
});

test("state: the global switches follow the state, and no plug-ins shows the note", async () => {
  for (const [automatic, autoUpdates] of [[true, false], [false, true], [false, false], [true, true]]) {
    await sendState(state({ automatic, autoUpdates, plugins: [] }));
    assert.equal(await text("#auto"), automatic ? "On" : "Off");
    assert.equal(await page.getAttribute("#auto", "class"), automatic ? "toggle on" : "toggle off");
    assert.equal(await text("#autoUpdates"), autoUpdates ? "On" : "Off");
    assert.equal(await page.getAttribute("#autoUpdates", "class"), autoUpdates ? "toggle on" : "toggle off");
  }
  assert.equal(await page.locator("#plugins > *").count(), 0);
  assert.equal(await page.isVisible("#empty"), true);
  assert.equal(await text("#empty"), "No ARA plugins installed on this Mac.");

  await sendState(state());
  assert.equal(await page.isVisible("#empty"), false);
  assert.equal(await page.locator("#plugins > *").count(), 1);
});

test("state: the status line, its problem bar, and hidden when empty", async () => {
  const cases = [
    { status: "", problem: false, visible: false, bar: false },
    { status: "", problem: true, visible: false, bar: false },
    { status: undefined, problem: true, visible: false, bar: false },
    { status: "Done: created A Velk. If Live is open, restart it to see the changes.", problem: false, visible: true, bar: false },
    { status: "Something went wrong: A Velk: no", problem: true, visible: true, bar: true }
  ];
  for (const c of cases) {
    const s = state({ problem: c.problem });
    if (c.status === undefined) delete s.status; else s.status = c.status;
    await sendState(s);
    const label = JSON.stringify(c);
    assert.equal(await page.isVisible("#status"), c.visible, label);
    assert.equal(await style("#status", "display") !== "none", c.visible, label);   // takes no room either
    assert.equal(await page.getAttribute("#status", "class"), c.problem ? "status problem" : "status", label);
    if (c.visible) assert.equal(await text("#status"), c.status, label);
    if (c.bar) {
      assert.equal(await style("#status", "width", "::before"), "3px");
      assert.equal(await style("#status", "backgroundColor", "::before"), "rgb(254, 185, 2)");
      const bar = await page.evaluate(() => {
        const s = document.getElementById("status");
        return { bar: parseFloat(getComputedStyle(s, "::before").height), text: s.getBoundingClientRect().height };
      });
      assert.ok(bar.bar > 0 && Math.abs(bar.bar - bar.text) < 1, JSON.stringify(bar));
    }
  }
});

test("every user action sends exactly its event", async () => {
  const p = [plugin("Alpha", true, true), plugin("Beta", false, false)];
  const actions = [
    { name: "switch of an enabled plug-in", click: "#plugins > .setting:nth-child(1) .toggle", sent: [{ type: "plugin", id: p[0].id, on: false }], shows: "Off" },
    { name: "same switch again before the next state", click: "#plugins > .setting:nth-child(1) .toggle", sent: [{ type: "plugin", id: p[0].id, on: false }], shows: "Off" },
    { name: "switch of a disabled plug-in", click: "#plugins > .setting:nth-child(2) .toggle", sent: [{ type: "plugin", id: p[1].id, on: true }], shows: "On" },
    { name: "automatic detection", click: "#auto", sent: [{ type: "automatic", on: false }], shows: "Off" },
    { name: "automatic detection again", click: "#auto", sent: [{ type: "automatic", on: true }], shows: "On" },
    { name: "automatic updates", click: "#autoUpdates", sent: [{ type: "autoUpdates", on: false }], shows: "Off" },
    { name: "check", click: "#checkUpdates", sent: [{ type: "checkUpdates" }] },
    { name: "licences", click: "#notices", sent: [{ type: "notices" }] },
    { name: "scan", click: "#scan", sent: [{ type: "scan" }] }
  ];
  await sendState(state({ plugins: p }));
  await takeEvents();

  for (const a of actions) {
    await page.click(a.click);
    assert.deepEqual(await takeEvents(), a.sent.map((e) => ["velk", e]), a.name);
    if (a.shows) assert.equal(await text(a.click), a.shows, a.name);
  }

  // Scan is busy until the next state: faded and not clickable.
  assert.equal(await page.getAttribute("#scan", "class"), "toggle button busy");
  assert.equal(await style("#scan", "opacity"), "0.4");
  const box = await page.locator("#scan").boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  assert.deepEqual(await takeEvents(), []);

  await sendState(state({ plugins: p, autoUpdates: true }));
  assert.equal(await page.getAttribute("#scan", "class"), "toggle button");
  assert.equal(await text("#plugins > .setting:nth-child(1) .toggle"), "On");   // the native side's value again
  assert.equal(await text("#autoUpdates"), "On");
  await takeEvents();
  await page.click("#scan");
  assert.deepEqual(await takeEvents(), [["velk", { type: "scan" }]]);
});

test("a plug-in's name and manufacturer are shown as text and run nothing", async () => {
  const hostile = "<img src=x onerror=alert(1)>";
  const p = plugin(hostile, true, true, { id: "AudioUnit:Effects/aufx,<b>x,Velk", manufacturer: "<script>alert(2)</script>" });
  await sendState(state({ plugins: [p] }));
  await page.waitForTimeout(300);

  assert.equal(await page.locator("#plugins .labelwrap > div:first-child").textContent(), hostile);
  assert.equal(await page.locator("#plugins .hint").textContent(),
               "<script>alert(2)</script> · In Live: Velk › " + hostile + " Velk");
  assert.equal(await page.locator("img, script:not(head script):not(body > script), b").count(), 0);
  assert.deepEqual(dialogs, []);

  await takeEvents();
  await page.click("#plugins .toggle");
  assert.deepEqual(await takeEvents(), [["velk", { type: "plugin", id: p.id, on: false }]]);
});

test("no sign of a web page: no menu, selection, dragging or page scrolling", async () => {
  const many = Array.from({ length: 60 }, (_, i) => plugin("Plugin " + i, i % 2 === 0, true));
  await sendState(state({ plugins: many }));

  const prevented = await page.evaluate(() => {
    const e = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    document.querySelector(".header").dispatchEvent(e);
    return e.defaultPrevented;
  });
  assert.equal(prevented, true);
  assert.equal(await style("body", "userSelect"), "none");
  assert.equal(await style(".setting", "userSelect"), "none");
  assert.equal(await style("#notices", "cursor"), "default");
  assert.equal(await style("html", "overflowY"), "hidden");
  assert.equal(await style("body", "overflowY"), "hidden");

  // Sixty rows scroll inside their list, which stays 600 px high; the page does not move.
  assert.equal((await page.locator("#plugins").boundingBox()).height, 600);
  assert.equal(await style("#plugins", "overflowY"), "auto");
  await page.mouse.move(200, 300);
  await page.mouse.wheel(0, 2000);
  await page.waitForTimeout(200);
  assert.equal(await page.evaluate(() => window.scrollY), 0);
  assert.ok(await page.evaluate(() => document.getElementById("plugins").scrollTop) > 0);

  const sent = await takeEvents();
  assert.deepEqual(sent[sent.length - 1], ["velk", { type: "height", value: await bodyHeight() }]);
});

test("the look: the palette and sizes of the page", async () => {
  await sendState(state({ plugins: [plugin("Alpha", true, true), plugin("Beta", false, true)],
                          status: "Something went wrong: x", problem: true }));
  const cases = [
    ["body", "backgroundColor", "rgb(165, 165, 165)"],
    ["body", "color", "rgb(43, 43, 43)"],
    ["body", "fontSize", "10px"],
    ["body", "paddingTop", "20px"],
    ["body", "paddingLeft", "22px"],
    ["body", "paddingBottom", "18px"],
    [".header", "color", "rgb(26, 26, 26)"],
    [".header", "fontWeight", "600"],
    ["#plugins .toggle.on", "backgroundColor", "rgb(244, 188, 65)"],
    ["#plugins .toggle.off", "backgroundColor", "rgb(207, 207, 207)"],
    ["#plugins .toggle.on", "width", "52px"],
    ["#plugins .toggle.on", "height", "13px"],
    ["#plugins .toggle.on", "borderTopColor", "rgb(79, 79, 79)"],
    ["#plugins .toggle.on", "color", "rgb(30, 30, 30)"],
    ["#scan", "backgroundColor", "rgb(207, 207, 207)"],
    [".hint", "color", "rgb(122, 122, 122)"],
    [".hint", "fontSize", "9px"],
    ["#notices", "color", "rgb(122, 122, 122)"],
    ["#notices", "textDecorationLine", "underline"]
  ];
  for (const [selector, property, expected] of cases)
    assert.equal(await style(selector, property), expected, selector + " " + property);
  assert.equal(await style(".header", "backgroundColor", "::after"), "rgb(110, 110, 110)");
  assert.equal(await style(".header", "height", "::after"), "1px");
});
