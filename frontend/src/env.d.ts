/// <reference types="vite/client" />

declare module "*.vue" {
  import type { DefineComponent } from "vue";
  const component: DefineComponent<object, object, unknown>;
  export default component;
}

interface Window {
  /** Present only inside the desktop window (WebKitGTK script-message handlers). */
  webkit?: { messageHandlers?: Record<string, { postMessage(message: unknown): void } | undefined> };
  __velmoraResolve?: (id: unknown, reply: unknown) => void;
  __velmoraEvent?: (name: unknown, data: unknown) => void;
}
