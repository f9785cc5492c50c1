// The official MCP client SDK against the tool server's front door, as an
// agent's client speaks to it: initialize, list the tools (each input schema
// compiled strictly by the JSON Schema validator the SDK ships with), call one, ping.
// Usage: node sdk_client.mjs <sdk folder> <port>. Prints one JSON line; exits 0 when every step worked.
import { pathToFileURL } from "node:url";
import path from "node:path";
import { createRequire } from "node:module";

const [sdkDir, port] = process.argv.slice(2);
const load = (p) => import(pathToFileURL(path.join(sdkDir, "node_modules/@modelcontextprotocol/sdk/dist/esm", p)).href);
const { Client } = await load("client/index.js");
const { StreamableHTTPClientTransport } = await load("client/streamableHttp.js");

const client = new Client({ name: "brek-test-agent", version: "1.0.0" });
const transport = new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`));
try {
  await client.connect(transport);
  const server = client.getServerVersion();
  const tools = await client.listTools();
  const Ajv = createRequire(path.join(sdkDir, "package.json"))("ajv");
  const ajv = new (Ajv.default || Ajv)({ strict: true, strictTypes: false, allowUnionTypes: true });
  const bad_schemas = [];
  for (const t of tools.tools) {
    try {
      ajv.compile(t.inputSchema);
    } catch (e) {
      bad_schemas.push(`${t.name}: ${e.message}`);
    }
  }
  const gate = await client.callTool({ name: "gate_status", arguments: {} });
  const unknown = await client.callTool({ name: "no_such_tool", arguments: {} });
  await client.ping();
  console.log(JSON.stringify({
    server,
    tools: tools.tools.map((t) => t.name),
    bad_schemas,
    gate: gate.content[0].text,
    unknown: { isError: unknown.isError, text: unknown.content[0].text },
  }));
  await client.close();
  process.exit(0);
} catch (e) {
  console.log(JSON.stringify({ error: String(e && e.stack || e) }));
  process.exit(1);
}
