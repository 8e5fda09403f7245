// Starts `<worker> mcp-serve` with the official MCP TypeScript SDK client and checks what a
// real client sees: the handshake, the tool list (the SDK compiles every output schema) and
// tool results, which the SDK validates against each tool's output schema.
// Usage: node client.mjs WORKER. Exits 1 at the first failed check.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [worker] = process.argv.slice(2);
let passed = 0;

function check(condition, what) {
  if (!condition) {
    console.error(`FAILED: ${what}`);
    process.exit(1);
  }
  passed++;
}

const transport = new StdioClientTransport({
  command: worker,
  args: ["mcp-serve"],
  env: { ...process.env },
  stderr: "inherit",
});
const client = new Client({ name: "quorbel-sdk-client-check", version: "1.0.0" });
await client.connect(transport);
check(client.getServerVersion()?.name === "quorbel", "the server names itself quorbel");

const { tools } = await client.listTools();
check(tools.length === 21, `21 tools listed, got ${tools.length}`);
const withOutput = tools.filter((tool) => tool.outputSchema).map((tool) => tool.name).sort();
check(
  JSON.stringify(withOutput) === JSON.stringify(["list_agent_sessions", "search_apis"]),
  `output schemas on search_apis and list_agent_sessions, got ${withOutput}`,
);

// A successful call of a tool with an output schema: the SDK refuses it unless it carries
// structured content of that schema, and the text shows the same list.
const listed = await client.callTool({ name: "list_agent_sessions", arguments: {} });
check(!listed.isError, `list_agent_sessions succeeds: ${JSON.stringify(listed.content)}`);
check(Array.isArray(listed.structuredContent?.result), "list_agent_sessions has structured content");
check(
  JSON.stringify(JSON.parse(listed.content[0].text)) ===
    JSON.stringify(listed.structuredContent.result),
  "the text and the structured content agree",
);

// A tool whose call fails answers an error result, which the SDK accepts as such: the fake
// backend knows no such Skill, so install_skill fails before it writes anything.
const failed = await client.callTool({
  name: "install_skill",
  arguments: { skill_id: "no-such-skill" },
});
check(failed.isError === true, "a failing tool answers an error result");

await client.close();
console.log(`${passed} passed, 0 failed`);
