// Opens the dashboard page of a running engine in headless Chromium and checks what a user sees:
// the default panels with figures from real calls, a query in the "SQL Query" tab, and saving
// an edited and an invalid definition in "Dashboard Config".
//   node dashboard_page.mjs URL REQUESTS USER_DATA_DIR SCREENSHOT
import { chromium } from "playwright-core";

const [url, requests, userData, screenshot] = process.argv.slice(2);

function check(cond, what) {
  if (!cond) throw new Error("check failed: " + what);
}

const context = await chromium.launchPersistentContext(userData, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
         "--no-first-run"],
  viewport: {width: 1200, height: 900},
});
try {
  const page = context.pages()[0] || await context.newPage();
  await page.goto(url);

  // Overview: the default dashboard's three panels with the stored figures.
  await page.waitForSelector('[data-panel="requests"] .stat', {timeout: 15000});
  check(await page.textContent("#title") === "Zelkor Local Metrics", "dashboard title");
  const titles = await page.$$eval(".card h2", hs => hs.map(h => h.textContent));
  check(JSON.stringify(titles) === JSON.stringify(["Request Count", "Requests per Second", "Failures by Type"]),
        "panel titles " + titles);
  const stat = (await page.textContent('[data-panel="requests"] .stat')).replace(/\D/g, "");
  check(stat === requests, "request count " + stat + " want " + requests);
  check(await page.$('[data-panel="qps"] svg circle') !== null, "requests-per-second chart has its point");
  const failures = await page.$$eval('[data-panel="failures"] td', tds => tds.map(td => td.textContent));
  check(failures[0] === "Unimplemented" && failures[1] === "1", "failures table " + failures);
  await page.screenshot({path: screenshot, fullPage: true});

  // SQL Query: the prefilled query lists the stored rows.
  await page.click('nav button[data-view="query"]');
  await page.click("#run");
  await page.waitForSelector("#rowCount");
  check(/^\d+ rows?$/.test(await page.textContent("#rowCount")), "row count line");
  const cells = await page.$$eval("#queryResult td", tds => tds.map(td => td.textContent));
  check(cells.includes("request"), "query rows name the metric");
  await page.fill("#sql", "DELETE FROM api_metrics_1m");
  await page.click("#run");
  await page.waitForSelector("#queryResult .error");
  check(await page.textContent("#queryResult .error") === "SQL must start with SELECT or WITH", "query error shown");

  // Dashboard Config: an edited definition is saved and applied; an invalid one shows the reason.
  await page.click('nav button[data-view="config"]');
  const model = JSON.parse(await page.inputValue("#configText"));
  model.title = "Edited Title";
  model.refreshSeconds = 30;
  await page.fill("#configText", JSON.stringify(model, null, 2));
  await page.click("#save");
  await page.waitForFunction(() => document.querySelector("#configStatus").textContent === "Saved");
  check(await page.textContent("#title") === "Edited Title", "title applied");
  check(JSON.parse(await page.inputValue("#configText")).refreshSeconds === 30, "refresh interval reloaded");
  model.refreshSeconds = 4;
  await page.fill("#configText", JSON.stringify(model));
  await page.click("#save");
  await page.waitForFunction(() => document.querySelector("#configStatus").textContent !== "");
  const message = await page.textContent("#configStatus");
  check(message === "invalid dashboard: dashboard refreshSeconds must be between 5 and 3600", "server message " + message);
  console.log("dashboard page ok");
} finally {
  await context.close();
}
