// A minimal MCP server on the official TypeScript SDK: one trivial tool over standard input
// and output. It is the baseline that ../mcp_serve_bench.py measures our server against.
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";

const server = new McpServer({ name: "sdk-baseline", version: "1.0.0" });

// Answers at once with a small object, as the in-process handler of mcp_serve_server does.
server.registerTool(
  "get_workspace",
  { description: "Return a small fixed object." },
  async () => ({ content: [{ type: "text", text: JSON.stringify({ ok: true, tool: "get_workspace" }) }] }),
);

await server.connect(new StdioServerTransport());
