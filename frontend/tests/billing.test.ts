import { describe, expect, it } from "vitest";
import { createBilling, rechargeUrl } from "../src/lib/billing";
import { chargeAmountText, chargeKindName, pageCount, pagerText, rechargeAmountText, rechargeLines } from "../src/lib/ledger";
import { settle } from "./helpers";
import { started } from "./fakeBackEnd";
import { SITE_SIGNED_OUT_TEXT } from "../src/lib/session";

describe("ledger texts", () => {
  it.each([
    [41, 20, 3],
    [40, 20, 2],
    [0, 20, 1],
    [1, 20, 1],
    [5, 0, 1],
  ])("%i rows at %i a page make %i pages", (total, per, pages) => {
    expect(pageCount(total, per)).toBe(pages);
  });

  it.each([
    ["test_credit", "初始测试额度"],
    ["reserve", "包时间预付"],
    ["flex", "自由计时"],
    ["flex_prepaid_hold", "首小时预付"],
    ["flex_prepaid", "按小时续费"],
    ["traffic", "线路流量费"],
    ["refund", "退款"],
    ["bonus_adjust", "赠送额度调整"],
    ["bonus_unknown", "bonus_unknown"],
    // Names of the object's own prototype are kinds like any other unknown one.
    ["constructor", "constructor"],
  ])("charge kind %s shows as %s", (kind, name) => {
    expect(chargeKindName(kind)).toBe(name);
  });

  it.each<[Record<string, unknown>, string]>([
    [{ usd_amount: 0.5 }, "$0.50"],
    [{ usd_amount: 12 }, "$12.00"],
    [{ usd_amount: 1234.125 }, "$1,234.125"],
    [{ usd_amount: "0.25" }, "$0.25"],
    [{ usd_amount: "pending" }, "待支付"],
    [{ usd_amount: "0x10" }, "0x10"],
    [{ usd_amount: "-" }, "-"],
    [{ usd_amount: "" }, "-"],
    [{}, "-"],
    // The first member present decides, even when a later one would be a number.
    [{ quoted_usd_amount: 3, amount: 9 }, "$3.00"],
    [{ usd_amount: null, expected_amount: 0.1 }, "$0.10"],
  ])("recharge amount of %j is %s", (row, text) => {
    expect(rechargeAmountText(row)).toBe(text);
  });

  it.each<[unknown, unknown, string]>([
    // One money format in both ledgers, every micro-dollar kept; what adds to the balance
    // reads as such, whatever sign the service wrote it with.
    [1_234_567, "flex", "-$1.234567"],
    [125_000, "traffic", "-$0.125"],
    [500, "reserve", "-$0.0005"],
    [125_000, "refund", "+$0.125"],
    [-125_000, "refund", "+$0.125"],
    [2_000_000, "test_credit", "+$2.00"],
    [-300_000, "flex", "-$0.30"],
    [-300_000, "bonus_adjust", "-$0.30"],
    [300_000, "bonus_adjust", "+$0.30"],
    [undefined, "flex", "-"],
  ])("charge of %j (%s) reads %s", (amount, kind, text) => {
    expect(chargeAmountText(amount, kind)).toBe(text);
  });

  it("recharge rows name their kind and state in the page's words and show only the lines they have", () => {
    expect(rechargeLines({ type: "card", status: "pending", txid: "abc", to_address: "T9", id: 7, usd_amount: 12 })).toEqual({
      title: "银行卡充值",
      state: "状态：待支付 · 时间：-",
      hash: "哈希：abc",
      address: "地址：T9",
      order: "订单：7",
      amount: "$12.00",
    });
    expect(rechargeLines({ asset: "USDT", status: "paid" })).toMatchObject({ title: "USDT 充值", state: "状态：已到账 · 时间：-" });
    expect(rechargeLines({})).toMatchObject({ title: "充值", state: "状态：- · 时间：-", hash: "", address: "", order: "" });
    expect(pagerText(1, 3, 41)).toBe("第 1 / 3 页 · 共 41 条");
  });
});

/** A signed-in session whose site serves `total` charge rows, 20 a page. */
async function withLedger(total = 41) {
  const h = await started();
  const asked: number[] = [];
  let gate: Promise<void> | null = null;
  h.be.methods.WebBillingRecords = async (_root, page, per, source) => {
    asked.push(page as number);
    if (gate) await gate;
    expect([per, source]).toEqual([20, "new-service"]);
    const from = ((page as number) - 1) * 20;
    const records = Array.from({ length: Math.max(0, Math.min(20, total - from)) }, (_, i) => ({ kind: "flex", amount: (from + i) * 1000, created: 1_700_000_000 }));
    return { success: true, records, page, total, per_page: 20 };
  };
  await h.start();
  const billing = createBilling(h.ses, { call: h.be.call });
  return { ...h, billing, asked, hold: () => {
    let release!: () => void;
    gate = new Promise((r) => (release = r));
    return () => { gate = null; release(); };
  } };
}

describe("ledgers", () => {
  it("pages 41 rows as three pages and ignores pages outside them", async () => {
    const { billing, asked, ses } = await withLedger();
    billing.open("charges");
    await settle();
    const c = billing.b.charges;
    expect(ses.s.page).toBe("billing");
    expect([c.page, c.total, c.rows.length, pageCount(c.total, c.perPage)]).toEqual([1, 41, 20, 3]);
    await billing.loadLedger(0);
    await billing.loadLedger(4);
    expect(asked).toEqual([1]);
    await billing.loadLedger(3);
    expect([c.page, c.rows.length]).toEqual([3, 1]);
    expect(asked).toEqual([1, 3]);
  });

  it("keeps the rows of a failed page with the failure inside the tab", async () => {
    const { billing, be } = await withLedger();
    billing.open("charges");
    await settle();
    be.methods.WebBillingRecords = () => ({ success: false, message: "当前服务暂不支持新服账单分页" });
    await billing.loadLedger(2);
    expect(billing.b.charges.error).toBe("账单加载失败：当前服务暂不支持新服账单分页");
    expect([billing.b.charges.page, billing.b.charges.rows.length]).toEqual([1, 20]);
    be.methods.WebBillingRecords = () => ({ success: false });
    await billing.loadLedger(2);
    expect(billing.b.charges.error).toBe("账单加载失败：请稍后重试");
  });

  it("drops an answer that arrives after a new sign-in and starts the new account empty", async () => {
    const { billing, ses, be, hold } = await withLedger();
    const release = hold();
    billing.open("charges");
    await settle();
    expect(billing.b.charges.loading).toBe(true);
    be.methods.Login = () => ({ token: "tok-2", email: "other@example.com", legacy_success: true });
    await ses.signIn();
    release();
    await settle();
    expect(billing.b.charges.rows).toEqual([]);
    expect(billing.b.charges.total).toBe(0);
  });

  it("loads nothing for a tab that is not on screen, and the recharge tab through its own ledger", async () => {
    const { billing, ses, be, asked } = await withLedger();
    await billing.loadLedger();
    expect(asked).toEqual([]);
    be.methods.WebRechargeHistory = (_r, page, per) => ({ success: true, records: [{ usd_amount: 0.5 }], page, per_page: per, total: 1 });
    billing.open("recharges");
    await settle();
    expect(billing.b.recharges.rows).toEqual([{ usd_amount: 0.5 }]);
    ses.setPage("routes");
    await billing.loadLedger();
    expect(be.named("LegacyApp.WebRechargeHistory")).toHaveLength(1);
  });
});

describe("minute reload", () => {
  it("reloads the open ledger page or the support chat, and nothing on other pages", async () => {
    const { billing, ses, be, asked, tick } = await withLedger();
    be.methods.WebSupportFaqs = () => ({ success: true, records: [] });
    be.methods.WebSupportChat = () => ({ success: true, messages: [] });
    billing.open("charges");
    await settle();
    await billing.loadLedger(2);
    await tick(60_000);
    expect(asked).toEqual([1, 2, 2]);
    billing.open("support");
    await settle();
    await tick(60_000);
    expect(be.named("LegacyApp.WebSupportChat")).toHaveLength(2);
    ses.setPage("connection");
    await tick(60_000);
    expect([asked.length, be.named("LegacyApp.WebSupportChat").length]).toEqual([3, 2]);
  });
});

describe("support", () => {
  it("loads chat and questions together, sends trimmed text and keeps the draft when sending fails", async () => {
    const h = await started();
    const chat = [{ id: 1, sender_type: "agent", content: "您好" }];
    h.be.methods.WebSupportFaqs = () => ({ success: true, records: [{ id: 1, question: "怎么充值", answer: "点充值" }, "junk"] });
    h.be.methods.WebSupportChat = () => ({ success: true, messages: chat });
    h.be.methods.WebSendSupportMessage = (_root, text) => {
      chat.push({ id: 2, sender_type: "user", content: text as string }, { id: 3, sender_type: "agent", content: "已收到" });
      return { success: true, messages: [...chat] };
    };
    await h.start();
    const billing = createBilling(h.ses, { call: h.be.call });
    billing.open("support");
    expect(billing.b.supportBusy).toBe(true);
    await settle();
    expect(billing.b.supportBusy).toBe(false);
    expect(billing.b.faqs).toEqual([{ id: 1, question: "怎么充值", answer: "点充值" }]);
    expect(billing.b.chat).toHaveLength(1);

    billing.b.draft = "   ";
    await billing.send();
    expect(h.be.named("LegacyApp.WebSendSupportMessage")).toEqual([]);
    billing.b.draft = "  线路慢  ";
    await billing.send();
    expect(h.be.named("LegacyApp.WebSendSupportMessage")).toEqual([["https://api.velmora.test", "线路慢"]]);
    expect([billing.b.draft, billing.b.chat.length, h.ses.s.message]).toEqual(["", 3, "客服消息已发送"]);

    h.be.methods.WebSendSupportMessage = () => ({ success: false, message: "会话已关闭" });
    billing.b.draft = "还在吗";
    await billing.send();
    expect([billing.b.draft, h.ses.s.message]).toEqual(["还在吗", "发送失败：会话已关闭"]);

    h.be.methods.WebSupportChat = () => ({ success: false, message: "未登录网站" });
    h.be.methods.WebSupportFaqs = () => {
      throw new Error("超时");
    };
    await billing.loadSupport();
    // What was shown stays, with the failure beside it.
    expect(billing.b.chat).toHaveLength(3);
    expect(billing.b.chatError).toBe("刷新失败：未登录网站（以下为上次读取的消息）");
    expect(billing.b.faqs).toHaveLength(1);
    expect(h.ses.s.message).toBe("客服加载失败：未登录网站");
  });
});

describe("a second account without a site session of its own", () => {
  it("never shows or writes to the last account's chat and ledger, says why, and can sign in to the site again", async () => {
    const h = await started();
    h.be.methods.WebSupportFaqs = () => ({ success: true, records: [{ id: 1, question: "q", answer: "a" }] });
    h.be.methods.WebSupportChat = () => ({ success: true, messages: [{ id: 1, sender_type: "user", content: "A 的问题" }] });
    h.be.methods.WebBillingRecords = (_r, page, per) => ({ success: true, records: [{ kind: "flex", amount: 1 }], page, per_page: per, total: 1 });
    h.be.methods.WebBalance = () => ({ success: true, balance: { amount: "9.00" } });
    h.be.methods.WebSendSupportMessage = () => ({ success: true, messages: [] });
    await h.start();
    const billing = createBilling(h.ses, { call: h.be.call });
    billing.open("support");
    await settle();
    expect(billing.b.chat).toHaveLength(1);

    await h.ses.signOut();
    // The account site refuses (or cannot be reached for) the next account.
    h.be.methods.Login = () => ({ token: "tok-2", email: "other@example.com", legacy_success: false, legacy_message: "HTTP 500" });
    h.ses.s.account = "other@example.com";
    h.ses.s.password = "pw-2";
    await h.ses.signIn();
    expect(h.ses.s.message).toBe("新服已登录，原账户账单/客服会话暂不可用：HTTP 500");
    const siteCalls = () => h.be.calls.filter((c) => /\.Web(Support|Send|Billing|Recharge|Balance)/.test(c.method)).length;
    const before = siteCalls();
    expect(h.ses.s.fallbackBalance).toBe("-");
    billing.open("support");
    await settle();
    expect([billing.b.chat, billing.b.faqs, billing.b.chatError, billing.siteMissing()]).toEqual([[], [], SITE_SIGNED_OUT_TEXT, true]);
    billing.b.draft = "B 的问题";
    await billing.send();
    expect(h.ses.s.message).toBe("发送失败：" + SITE_SIGNED_OUT_TEXT);
    billing.open("charges");
    await settle();
    expect([billing.b.charges.rows, billing.b.charges.error]).toEqual([[], SITE_SIGNED_OUT_TEXT]);
    expect(siteCalls()).toBe(before);

    // The way back without signing out: the site sign-in for this account, then the view.
    h.be.methods.GetAPIRoot = () => "https://api2.velmora.test";
    h.be.methods.WebLogin = () => ({ success: true, message: "登录成功" });
    await billing.retrySite();
    expect(h.be.named("LegacyApp.WebLogin")).toEqual([["https://api2.velmora.test", "other@example.com", "pw-2"]]);
    expect([billing.b.charges.error, billing.b.charges.rows.length, billing.siteMissing()]).toEqual(["", 1, false]);
  });

  it("says a site sign-in that fails again in the page's words", async () => {
    const h = await started();
    h.be.methods.Login = () => ({ token: "tok-1", legacy_success: false, legacy_message: 'POST "https://api.velmora.test/api/auth/desktop-login": Operation timed out after 20000 milliseconds' });
    await h.start();
    expect(h.ses.s.message).toBe("新服已登录，原账户账单/客服会话暂不可用：网络连接失败，请检查网络后重试");
    const billing = createBilling(h.ses, { call: h.be.call });
    h.be.methods.GetAPIRoot = () => "https://api.velmora.test";
    h.be.methods.WebLogin = () => ({ success: false, message: 'POST "https://api.velmora.test/api/auth/desktop-login": Send failure: Broken pipe' });
    await billing.retrySite();
    expect([h.ses.s.message, billing.siteMissing()]).toEqual(["账户站点登录失败：网络连接失败，请检查网络后重试", true]);
  });
});

describe("recharge page", () => {
  it.each([
    ["https://api.velmora.test", "demo@example.com", "https://api.velmora.test/recharge?user=demo%40example.com"],
    ["https://api.velmora.test/base/?x=1#y", "a b", "https://api.velmora.test/recharge?user=a+b"],
  ])("%s for %s is %s", (root, account, url) => {
    expect(rechargeUrl(root, account)).toBe(url);
  });

  it.each(["http://api.velmora.test", "https://user:pw@api.velmora.test", "https://u@api.velmora.test", "not a url", "", "javascript:alert(1)"])(
    "refuses the root %j",
    (root) => {
      expect(() => rechargeUrl(root, "a")).toThrow("充值服务域名无效");
    },
  );

  it("opens for the signed-in account, or says why it cannot", async () => {
    const h = await started();
    await h.start();
    const billing = createBilling(h.ses, { call: h.be.call });
    h.be.methods.GetAPIRoot = () => "http://api.velmora.test";
    await billing.openRecharge();
    expect(h.ses.s.message).toBe("充值页面暂时无法打开：充值服务域名无效");
    expect(h.ses.s.page).toBe("connection");

    h.be.methods.GetAPIRoot = () => "https://api2.velmora.test";
    await billing.openRecharge();
    expect([h.ses.s.page, billing.b.rechargeUrl, billing.b.rechargeLoading]).toEqual([
      "recharge",
      "https://api2.velmora.test/recharge?user=demo%40example.com",
      true,
    ]);
    billing.rechargeLoaded();
    await billing.openRecharge();
    expect(billing.b.rechargeLoading).toBe(false); // the same address is not loaded again

    h.be.methods.WebOpenSite = () => ({ success: false });
    await billing.openRechargeInBrowser();
    expect(h.be.named("LegacyApp.WebOpenSite")).toEqual([["https://api2.velmora.test", "/recharge?user=demo%40example.com"]]);
    expect(h.ses.s.message).toBe("浏览器打开失败：请重试");
  });
});
