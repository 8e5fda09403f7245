// An agent built on the official ACP TypeScript SDK, for the interop test of the worker's
// ACP client. It answers the handshake, opens sessions, answers a prompt with one message
// chunk ("pong: " and the prompt's text), and holds a prompt whose text is "hold" until
// the client cancels it, then ends that prompt as cancelled.
// Usage: node acp_agent.mjs (ACP over standard input and output).
import * as acp from "@agentclientprotocol/sdk";
import { Readable, Writable } from "node:stream";

const held = new Map(); // Session id: ends the held prompt.
const cancelled = new Set(); // Sessions cancelled while no prompt was held.
let sessions = 0;

const app = acp
  .agent({ name: "quorbel-interop-acp-agent" })
  .onRequest(acp.methods.agent.initialize, () => ({
    protocolVersion: acp.PROTOCOL_VERSION,
    agentCapabilities: { loadSession: false },
    authMethods: [],
  }))
  .onRequest(acp.methods.agent.session.new, () => ({ sessionId: `sdk-session-${++sessions}` }))
  .onRequest(acp.methods.agent.session.prompt, async ({ params, client }) => {
    const text = params.prompt
      .filter((block) => block.type === "text")
      .map((block) => block.text)
      .join("");
    if (text === "hold") {
      if (!cancelled.delete(params.sessionId)) {
        await new Promise((resolve) => held.set(params.sessionId, resolve));
      }
      return { stopReason: "cancelled" };
    }
    await client.notify(acp.methods.client.session.update, {
      sessionId: params.sessionId,
      update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: `pong: ${text}` } },
    });
    return { stopReason: "end_turn" };
  })
  .onNotification(acp.methods.agent.session.cancel, ({ params }) => {
    const release = held.get(params.sessionId);
    if (!release) {
      cancelled.add(params.sessionId);
      return;
    }
    held.delete(params.sessionId);
    release();
  });

app.connect(acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
