export function logLineClass(line) {
  const text = String(line);
  if (text.includes('Error') || text.includes('Failed') || text.includes('error')) return 'text-red-400';
  if (text.includes('Complete') || text.includes('Success')) return 'text-green-400';
  if (text.includes('Inactive')) return 'text-yellow-400';
  return 'text-gray-400';
}
