// Drives the journal page in headless Chromium: argv = playwright-core folder,
// chromium binary, page file. Prints one JSON line of findings; exits 0 when
// every check held.
"use strict";
const [, , pwDir, chromiumBin, pageFile] = process.argv;
const { chromium } = require(pwDir);

(async () => {
  const failures = [];
  const check = (ok, what) => { if (!ok) failures.push(what); };
  const browser = await chromium.launch({ executablePath: chromiumBin, headless: true, args: ["--no-sandbox"] });
  try {
    const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    await page.goto("file://" + pageFile);
    await page.waitForSelector(".row");
    const counter = () => page.textContent("#counter");
    const selected = () => page.getAttribute(".row.sel", "data-id");

    check(errors.length === 0, "script errors: " + errors.join("; "));
    check(await page.evaluate(() => window.__hacked === undefined), "a beat ran script");
    check((await counter()) === "4 BEATS", "counter " + (await counter()));
    check((await page.$$eval("#tag option", (o) => o.map((x) => x.textContent))).includes("SHIPPED"), "tag menu");
    check((await page.$eval(".row .chip.shipped", (e) => e.textContent)) === "SHIPPED", "green chip");

    const first = await selected();
    await page.keyboard.press("k");
    check((await selected()) === first, "k on the first beat moved");
    await page.keyboard.press("j");
    const second = await selected();
    check(second !== first, "j did not move");
    for (let i = 0; i < 6; i++) await page.keyboard.press("j");
    const last = await selected();
    await page.keyboard.press("j");
    check((await selected()) === last, "j past the last beat moved");

    await page.keyboard.press("/");
    check(await page.evaluate(() => document.activeElement.id === "q"), "/ did not focus the search");
    await page.keyboard.type("Deploy");
    check((await counter()) === "2 BEATS", "search for Deploy: " + (await counter()));
    await page.keyboard.press("Escape");
    check((await counter()) === "4 BEATS", "escape kept the search");

    await page.selectOption("#tag", "Shipped");
    check((await counter()) === "1 BEAT", "tag filter: " + (await counter()));
    await page.selectOption("#tag", "all");
    await page.fill("#q", "nothing at all like this");
    check((await page.textContent("#main")).includes("NO BEATS MATCH THIS FILTER"), "empty filter text");
    await page.click("#clear");
    check((await counter()) === "4 BEATS", "clear button");
    check(errors.length === 0, "script errors after use: " + errors.join("; "));
  } finally {
    await browser.close();
  }
  console.log(JSON.stringify({ failures }));
  process.exit(failures.length ? 1 : 0);
})().catch((e) => {
  console.log(JSON.stringify({ failures: ["driver: " + String(e)] }));
  process.exit(2);
});
