// @vitest-environment happy-dom
import { createApp, nextTick } from "vue";
import { describe, expect, it } from "vitest";
import SupportPage from "../src/components/SupportPage.vue";
import { createBilling } from "../src/lib/billing";
import { started } from "./fakeBackEnd";
import { settle } from "./helpers";

/** A chat list 300 px high whose content is 1000 px plus 100 px per message on screen. */
function geometry(el: HTMLElement, box: { top: number }) {
  const height = () => 1000 + 100 * el.querySelectorAll('[data-testid="support-message"]').length;
  Object.defineProperty(el, "clientHeight", { configurable: true, get: () => 300 });
  Object.defineProperty(el, "scrollHeight", { configurable: true, get: height });
  Object.defineProperty(el, "scrollTop", {
    configurable: true,
    get: () => box.top,
    set: (v: number) => (box.top = Math.max(0, Math.min(v, height() - 300))),
  });
}

describe("support chat scrolling", () => {
  it("follows new messages only for a reader within 70 px of the end, and starts at the end", async () => {
    const h = await started();
    await h.start();
    const billing = createBilling(h.ses, { call: h.be.call });
    const host = document.createElement("div");
    document.body.appendChild(host);
    const app = createApp(SupportPage, { billing });
    app.mount(host);
    const list = host.querySelector('[data-testid="support-chat"]') as HTMLElement;
    const box = { top: 0 };
    geometry(list, box);
    const say = (n: number) => Array.from({ length: n }, (_, i) => ({ id: i, sender_type: i % 2 ? "agent" : "user", content: "m" + i }));

    billing.b.chatToEnd++; // entering the page
    await nextTick();
    await settle();
    expect(box.top).toBe(700);

    // 60 px above the end: still following.
    box.top = 640;
    billing.b.chat = say(3);
    await nextTick();
    await settle();
    expect(box.top).toBe(1000);

    // Reading 100 px above the end: the place is kept.
    box.top = 900;
    billing.b.chat = say(5);
    await nextTick();
    await settle();
    expect(box.top).toBe(900);
    expect(host.querySelectorAll('[data-testid="support-message"]')).toHaveLength(5);
    expect(host.querySelector('[data-testid="support-message"]')?.textContent).toContain("我");
    app.unmount();
  });
});
