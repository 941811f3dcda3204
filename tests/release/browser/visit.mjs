// node visit.mjs PLAN.json: opens each page of the plan in Debian's
// Chromium, as a visitor would, and prints what it saw as JSON, one result
// per visit. A visit is {url, width, javascript, agent, screenshot}: the
// window's width in CSS pixels, whether scripts run, the system the
// browser says it runs on (null: this machine's; else {userAgent,
// platform, uaPlatform}, set through CDP, which sets all three), and where
// to keep a screenshot of the whole page. A request to any host but the
// page's is refused and noted. With scripts on, axe-core's WCAG 2 A and
// AA rules run on the page. What it saw: the title once loaded, each
// block of notes (its text, its elements), each link, each block of
// commands as innerText gives it (as a reader copies it).
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { chromium } from "playwright-core";

const require = createRequire(import.meta.url);
const axe = require.resolve("axe-core/axe.min.js");
const plan = JSON.parse(readFileSync(process.argv[2], "utf8"));
const browser = await chromium.launch({
  executablePath: "/usr/lib/chromium/chromium",
  // As root Chromium runs only without its sandbox.
  args: ["--disable-background-networking", "--disable-component-update", "--no-sandbox"],
});
const results = [];
for (const visit of plan) {
  const context = await browser.newContext({ javaScriptEnabled: visit.javascript,
                                             viewport: { width: visit.width, height: 800 } });
  const page = await context.newPage();
  const origin = new URL(visit.url).host;
  const seen = { requests: [], refused: [], failed: [], console: [], errors: [] };
  await context.route("**/*", (route) => {
    const url = route.request().url();
    seen.requests.push(url);
    if (new URL(url).host === origin) return route.continue();
    seen.refused.push(url);
    return route.abort();
  });
  page.on("response", (response) => { if (response.status() >= 400) seen.failed.push(`${response.status()} ${response.url()}`); });
  page.on("requestfailed", (request) => seen.failed.push(`${request.failure()?.errorText} ${request.url()}`));
  page.on("console", (message) => seen.console.push(`${message.type()}: ${message.text()}`));
  page.on("pageerror", (error) => seen.errors.push(String(error)));
  if (visit.agent) {
    const cdp = await context.newCDPSession(page);
    await cdp.send("Emulation.setUserAgentOverride", {
      userAgent: visit.agent.userAgent, platform: visit.agent.platform,
      userAgentMetadata: { platform: visit.agent.uaPlatform, platformVersion: "", architecture: "", model: "",
                           mobile: false, brands: [] },
    });
  }
  await page.goto(visit.url, { waitUntil: "load" });
  const shown = await page.evaluate(() => ({
    scrollWidth: document.documentElement.scrollWidth,
    clientWidth: document.documentElement.clientWidth,
    systems: [...document.querySelectorAll("#systems > section")].map((section) => section.id),
    title: document.title,
    notes: [...document.querySelectorAll(".notes")].map((notes) => ({
      text: notes.innerText,
      visible: notes.getBoundingClientRect().height > 0 && getComputedStyle(notes).visibility === "visible",
      elements: [...notes.querySelectorAll("*")].map((element) => ({
        tag: element.localName, text: element.textContent, href: element.getAttribute("href"),
      })),
    })),
    links: [...document.querySelectorAll("a[href]")].map((a) => ({
      href: a.getAttribute("href"), url: a.href, inNotes: Boolean(a.closest(".notes")),
    })),
    // Each block of commands as a reader copies it, with the file it is
    // beside, if any.
    commands: [...document.querySelectorAll("pre")].filter((pre) => !pre.closest(".notes")).map((pre) => ({
      id: pre.id, text: pre.innerText, file: pre.closest("li")?.querySelector("a")?.textContent ?? null,
    })),
    // The page's text but its notes and its script.
    ownText: (() => {
      const copy = document.body.cloneNode(true);
      copy.querySelectorAll(".notes, script").forEach((element) => element.remove());
      return copy.textContent;
    })(),
  }));
  let violations = null;
  if (visit.javascript) {
    await page.addScriptTag({ path: axe });
    violations = await page.evaluate(async () => {
      const found = await window.axe.run(document, { runOnly: { type: "tag", values: ["wcag2a", "wcag2aa"] } });
      return found.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help,
                                            nodes: v.nodes.map((n) => n.html).slice(0, 3) }));
    });
  }
  if (visit.screenshot) await page.screenshot({ path: visit.screenshot, fullPage: true });
  results.push({ ...visit, ...seen, ...shown, violations });
  await context.close();
}
await browser.close();
process.stdout.write(JSON.stringify(results));
