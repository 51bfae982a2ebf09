// @vitest-environment happy-dom
import { createApp, nextTick } from "vue";
import { describe, expect, it } from "vitest";
import NotificationDialog from "../src/components/NotificationDialog.vue";
import { readyState, started } from "./fakeBackEnd";
import { settle } from "./helpers";

describe("notification dialog", () => {
  it("shows the first of a warning and a critical item with the count behind it, and stops the flash with the last", async () => {
    const h = await started();
    const items = [
      { id: 3, level: "warning", title: "线路维护", message: "今晚 23:00", created_at: "2026-12-16 01:00" },
      { id: 4, level: "critical", title: "线路更换", message: "香港线路已更换" },
    ];
    h.be.methods.Request = (path: unknown) =>
      JSON.stringify(path === "state" ? readyState : path === "notifications/latest" ? { success: true, items, latest_id: 4 } : {});
    await h.start();
    expect(h.be.named("LegacyApp.FlashTaskbarForMessage")).toHaveLength(1);
    expect(h.be.named("LegacyApp.ShowDesktopNotification")).toEqual([["线路更换", "香港线路已更换"]]);

    const host = document.createElement("div");
    document.body.appendChild(host);
    const app = createApp(NotificationDialog, { session: h.ses });
    app.mount(host);
    const dialog = () => host.querySelector('[data-testid="notification-dialog"]');
    expect(dialog()?.getAttribute("data-level")).toBe("warning");
    expect(dialog()?.textContent).toContain("🟠");
    expect(dialog()?.textContent).toContain("线路维护");
    expect(host.querySelector('[data-testid="notification-more"]')?.textContent).toBe(" 还有 1 条 ");
    expect(dialog()?.textContent).toContain("2026-12-16 01:00");

    (host.querySelector('[data-testid="notification-ok"]') as HTMLButtonElement).click();
    await nextTick();
    expect(dialog()?.textContent).toContain("🔴");
    expect(host.querySelector('[data-testid="notification-more"]')).toBeNull();
    expect(h.be.named("LegacyApp.StopTaskbarFlash")).toHaveLength(0);

    (host.querySelector(".overlay") as HTMLElement).click();
    await nextTick();
    await settle();
    expect(dialog()).toBeNull();
    expect(h.be.named("LegacyApp.StopTaskbarFlash")).toHaveLength(1);
    const read = h.be.named("App.Request").filter((a) => a[0] === "notifications/read").map((a) => JSON.parse(a[2] as string));
    expect(read).toEqual([{ id: 3 }, { id: 4 }]);
    app.unmount();
  });
});
