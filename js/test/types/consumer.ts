// Compiles against the published types only: a page that uses the library as documented.
import {
  connect, PrintJob, Printers, FileType, AgentError, SiteRefusedError, LocalNetworkAccessError, VelmoraClient,
  type PrintJobUpdate, type BasicPrinter, type LocalNetworkPermission,
} from 'velmora-client';

export async function localNetwork(): Promise<void> {
  const client = new VelmoraClient();
  const state: LocalNetworkPermission = await client.permissionState();
  client.addEventListener('permissionprompt', (e) => console.log(e.state, state));
  client.addEventListener('blocked', (e) => console.log(e.error.permission));
  try {
    await client.open();
  } catch (e) {
    if (e instanceof LocalNetworkAccessError) {
      const permission: 'prompt' | 'denied' = e.permission;
      console.log(permission, e.message);
      await client.ready();
    }
  }
}

export async function usage(): Promise<void> {
  const client = await connect({ port: 25443, backoff: { initial: 100 } });
  client.addEventListener('reconnect', () => void client.ping());
  const version: string = await client.about();
  const printers: BasicPrinter[] = await client.printers.completeList();
  const one: BasicPrinter = await client.printers.completeList({ printerName: printers[0].name });
  const papers: string[] = await client.printers.papers(one.name);
  const job = new PrintJob(Printers.installed(one.name, { paper: papers[0], duplex: 2 }))
    .addFile('a.txt', 'text', { fileType: FileType.TEXT, fontSize: 11 })
    .addFile('b.pdf', new Uint8Array(4), { fileType: FileType.PDF, password: 'secret' });
  const stream = await client.print(job);
  for await (const update of stream) {
    const u: PrintJobUpdate = update;
    if ('state-description' in u) console.log(u['state-description']);
  }
  const tcp = client.tcp.open({ address: '127.0.0.1', port: 9100 });
  tcp.send({ data: 'hello' });
  for await (const m of tcp) if ('data' in m) console.log(m.data.length, version);
  try {
    await client.paperInfo('x', 'A4');
  } catch (e) {
    if (e instanceof AgentError || e instanceof SiteRefusedError) console.log(e.message);
  }
}
