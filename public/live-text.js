// The live page's words in its two languages. The language is never stored: Chinese when the
// browser's language begins with "zh", English otherwise.
import { effectiveCategoryLabel } from './roles.js';

export const TEXTS = {
  en: {
    all: 'All',
    offline: 'offline',
    empty: 'No instances to show.',
    on: 'ON',
    off: 'OFF',
    turnOn: 'Turn On',
    turnOff: 'Turn Off',
    connected: 'connected',
    connecting: 'connecting',
    voiceTitle: 'Voice command',
    voiceUnsupported: "Speech recognition isn't supported in this browser",
    turnedOn: (name) => `Turned on ${name}`,
    turnedOff: (name) => `Turned off ${name}`,
    actionFailed: (message) => `Action failed: ${message}`,
    notUnderstood: 'not understood, or no matching device name in that command',
    spokenSwitch: (name, on) => `${name} ${on ? 'On' : 'Off'}`,
    speechLang: 'en-US',
  },
  zh: {
    all: '全部',
    offline: '离线',
    empty: '没有可显示的实例。',
    on: '开',
    off: '关',
    turnOn: '开启',
    turnOff: '关闭',
    connected: '已连接',
    connecting: '重新连接…',
    voiceTitle: '语音指令',
    voiceUnsupported: "Speech recognition isn't supported in this browser",
    turnedOn: (name) => `${name} 打开`,
    turnedOff: (name) => `${name} 关闭`,
    actionFailed: (message) => `操作失败：${message}`,
    notUnderstood: '无法识别指令，或没有匹配到对应的设备名称',
    spokenSwitch: (name, on) => `${name} ${on ? '开' : '关'}`,
    speechLang: 'zh-CN',
  },
};

const ZH_CATEGORY_LABEL = {
  light: '灯光', switch: '开关', security: '安防', climate: '温控', media: '媒体', sensor: '传感器', generic: '通用',
};

export function langOf(browserLanguage) {
  return String(browserLanguage ?? '').toLowerCase().startsWith('zh') ? 'zh' : 'en';
}

// A custom category keeps its own label in both languages.
export function categoryLabel(id, customCategories, lang) {
  if (lang === 'zh' && Object.prototype.hasOwnProperty.call(ZH_CATEGORY_LABEL, id)) return ZH_CATEGORY_LABEL[id];
  return effectiveCategoryLabel(customCategories)[id] ?? id;
}
